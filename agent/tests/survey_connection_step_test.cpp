// The Network Connections step over a fixture /proc: connections tied to the
// surveyed processes that own their sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/survey/steps.hpp"
#include "agent_types/survey/ids.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/testing/test_support.hpp"

namespace agent::survey {
namespace {

namespace fs = std::filesystem;
using agent_types::survey::process::SurveyProcess;
using support::testing::TempDir;
using ::testing::IsEmpty;

// One line of /proc/net/tcp: local, remote, state ESTABLISHED, inode.
std::string conn_step_tcp_line(const std::string& local, const std::string& remote, const std::string& inode) {
    // The inode is the column that ties a line to a process: it is matched with a "socket:[inode]"
    // descriptor.
    return "   0: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000     0        0 " + inode +
           " 1 0000000000000000 100 0 0 10 0\n";
}

// Builds the two inputs the step joins: a fixture /proc, whose socket inodes lead to pids, and the
// survey's process list, which gives those pids their path, hash and start time.
class ConnectionStep : public ::testing::Test {
protected:
    // A process holding socket `inode`; surveyed (with these fields) when `path` is given.
    void add_owner(std::uint32_t pid, const std::string& inode, const std::string& path = "") {
        // The exe differs from the surveyed paths, so an item showing /usr/bin/from-proc would
        // reveal that its path came from /proc.
        proc_testing::add_proc(tmp, std::to_string(pid),
                               proc_testing::FakeProc{.exe = "/usr/bin/from-proc",
                                                      .fds = {{"3", "socket:[" + inode + "]"}}});
        if (path.empty()) return;
        SurveyProcess process;
        process.process.pid = pid;
        process.process.path = fs::path(path);
        // Start and hash vary with the pid: pid 100 starts at 1600000100 and has forty "e" (100 %
        // 6 = 4), pid 200 starts at 1600000200 and has forty "c".
        process.process.started = support::UtcTime::from_unix(1'600'000'000 + pid, 0);
        process.hashes.sha1 = std::string(40, static_cast<char>('a' + pid % 6));
        context.survey.processes.push_back(std::move(process));
    }

    TempDir tmp;
    SurveyContext context{config::AgentConfig{}, std::nullopt, std::nullopt, support::HostRoot{.prefix = tmp.path()}};
};

TEST_F(ConnectionStep, ConnectionsOfSurveyedProcessesTakeTheirProcessFields) {
    add_owner(100, "1001", "/usr/sbin/sshd");
    add_owner(200, "2001", "/usr/bin/web");
    add_owner(300, "3001");  // started after the Processes step
    tmp.write("proc/net/tcp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
                  conn_step_tcp_line("0100007F:1F90", "0500000A:C351", "3001") +
                  conn_step_tcp_line("0100007F:1F90", "0500000A:C351", "2001") +
                  conn_step_tcp_line("0100007F:0016", "0500000A:C350", "1001") +
                  conn_step_tcp_line("0100007F:0017", "0500000A:C352", "9999"));

    collect_connections(context);

    const auto& items = context.survey.connections;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].pid, 200u);
    EXPECT_EQ(items[1].pid, 100u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        // Items follow the table's lines, where pid 200 comes before pid 100, the reverse of the
        // process list.
        const SurveyProcess& owner = context.survey.processes[i == 0 ? 1 : 0];
        EXPECT_EQ(items[i].path, owner.process.path);
        EXPECT_EQ(items[i].processSha1, owner.hashes.sha1);
        EXPECT_EQ(items[i].eventTime, owner.process.started);
        EXPECT_EQ(items[i].processId,
                  agent_types::survey::ids::process_id(owner.hashes.sha1, owner.process.path->native()));
        EXPECT_EQ(items[i].remoteAddr, "10.0.0.5");
        EXPECT_TRUE(items[i].foundOn.has_value());
    }
    EXPECT_EQ(items[0].localPort, 8080);
    EXPECT_EQ(items[1].remotePort, 50000);
    // One remote address: one item identifier; the sightings stay apart.
    EXPECT_EQ(items[0].itemId, agent_types::survey::ids::connection_item_id("10.0.0.5"));
    EXPECT_EQ(items[0].itemId, items[1].itemId);
    ASSERT_TRUE(items[0].instanceId.has_value());
    EXPECT_NE(items[0].instanceId, items[1].instanceId);
}

TEST_F(ConnectionStep, WithoutAListableProcTheMapMessageGoesToStandardOutput) {
    add_owner(100, "1001", "/usr/sbin/sshd");
    // Removed after the owner was added, so a surveyed process exists and only the socket map is
    // missing.
    fs::remove_all(tmp / "proc");
    // One stale connection, so that the empty list below shows the step clears what was there.
    context.survey.connections.resize(1);

    ::testing::internal::CaptureStdout();
    collect_connections(context);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "can't get the map?\n");
    EXPECT_THAT(context.survey.connections, IsEmpty());
}

}  // namespace
}  // namespace agent::survey
