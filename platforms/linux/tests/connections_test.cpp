// The TCP connections collector: fixture /proc trees under a temp root, the
// test process's own loopback sockets and a helper process holding one.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platforms/linux/connections.hpp"
#include "platforms/linux/processes.hpp"
#include "platforms/linux/testing/loopback_sockets.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::connections {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using proc_testing::add_proc;
using proc_testing::FakeProc;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::FixedNow;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;

// Lays out a small /proc tree under a temp root, runs the TCP collector over it through a HostRoot
// prefix and compares the items that come back. The join between the two halves is the inode: a
// table line names it in field 9, and a process claims it with a "socket:[N]" descriptor link, so
// a line whose inode has no holder yields no item. Tests therefore write processes first, table
// text second, and collect last. Some tests drive the inode map, table and entry sequence
// directly, and the ConnRealHost tests run the same collector against live sockets.
constexpr std::string_view kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One kernel table line: fields 1, 2, 3 and 9 as given, the rest as the
// kernel prints them.
std::string conn_tcp_line(std::string_view local, std::string_view remote, std::string_view state,
                          std::string_view inode, std::string_view queues = "00000000:00000000") {
    // Counting from 0, "0:" is field 0, the queues are field 4, and the timer, retransmit, uid and
    // timeout columns fill 5 to 8, which puts the inode at 9. The views are copied by length, so a
    // NUL or an invalid byte in an argument reaches the file instead of cutting the line short.
    return "   0: "s.append(local) + " " + std::string(remote) + " " + std::string(state) + " " + std::string(queues) +
           " 00:00000000 00000000     0        0 " + std::string(inode) +
           " 1 0000000000000000 100 0 0 10 0\n";
}

std::string conn_stat_line(std::uint32_t pid, const std::string& name, std::uint32_t ppid) {
    // The parent pid is the second field after the closing parenthesis: (100, "sshd", 50) gives
    // "100 (sshd) S 50 ...". That number is what links sshd to bash and bash to init; the values
    // after it are filler.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560 1 0 0 0\n";
}

// Who a socket's item names and where it points.
struct Endpoint {
    std::string local;
    std::uint16_t local_port = 0;
    std::string remote;
    std::uint16_t remote_port = 0;
    std::string state;
    std::uint32_t pid = 0;
    // Compares all six members, so one vector comparison checks order, addresses, ports, state and
    // owner together.
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    friend void PrintTo(const Endpoint& e, std::ostream* os) {
        *os << e.local << ":" << e.local_port << " -> " << e.remote << ":" << e.remote_port << " " << e.state
            << " pid " << e.pid;
    }
};

Endpoint endpoint_of(const ConnectionItem& item) {
    // Aggregate initialisation goes by position, so this order must follow the member order of
    // Endpoint. The two addresses are both strings and the two ports both 16-bit, so a swapped
    // pair would still compile.
    return {item.localAddr, item.localPort, item.remoteAddr, item.remotePort, item.state, item.pid};
}

std::vector<Endpoint> endpoints_of(const std::vector<ConnectionItem>& items) {
    std::vector<Endpoint> out;
    for (const auto& item : items) out.push_back(endpoint_of(item));
    return out;
}

// sshd (100) started by bash (50) started by init (1); sshd holds socket 1001.
class ConnFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The stat name and the executable differ on purpose here: stat says "systemd" and exe
        // says /sbin/init. A test that expects "init" for this process thus proves the name comes
        // from the executable. The s suffix keeps the closing NUL that ends each argument in a
        // real cmdline file.
        add_proc(tmp, "1", {.exe = "/sbin/init", .stat = conn_stat_line(1, "systemd", 0), .cmdline = "init\0"s});
        add_proc(tmp, "50", {.exe = "/usr/bin/bash", .stat = conn_stat_line(50, "bash", 1), .cmdline = "-bash\0"s});
        // Descriptor 0 points at a plain device and must not be taken for a socket, while
        // descriptor 3 claims inode 1001. Table lines that should produce an item for pid 100 have
        // to use that inode.
        add_proc(tmp, "100", {.exe = "/usr/sbin/sshd",
                              .stat = conn_stat_line(100, "sshd", 50),
                              .cmdline = "sshd: /usr/sbin/sshd\0-D\0"s,
                              .fds = {{"0", "/dev/null"}, {"3", "socket:[1001]"}}});
    }
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }
    void tcp(const std::string& body) const { tmp.write("proc/net/tcp", body); }
    void tcp6(const std::string& body) const { tmp.write("proc/net/tcp6", body); }
    std::vector<ConnectionItem> collect() const { return collect_connections(root()); }

    TempDir tmp;
};

TEST_F(ConnFixture, ListenerItemCarriesTheOwnerAndItsParents) {
    // The port is hexadecimal, so 0016 is 22, and state 0A is LISTEN. Inode 1001 leads to pid 100
    // through the link written in SetUp.
    tcp(std::string(kTcpHeader) + conn_tcp_line("00000000:0016", "00000000:0000", "0A", "1001"));
    FixedNow now(support::UtcTime{1'700'000'000, 5});
    const auto items = collect();
    ASSERT_EQ(items.size(), 1u);
    ConnectionItem want;
    want.localAddr = "0.0.0.0";
    want.localPort = 22;
    want.remoteAddr = "0.0.0.0";
    want.remotePort = 0;
    want.state = "LISTEN";
    want.proto = "TCPv4";
    want.pid = 100;
    want.path = fs::path("/usr/sbin/sshd");
    want.processName = "sshd";
    // The NUL between the two arguments turns into a space, and the one after "-D" leaves nothing
    // behind.
    want.commandLine = "sshd: /usr/sbin/sshd -D";
    // The parents are the owner's parent and grandparent, never the owner itself.
    want.parentProcessName = "bash";
    // "init" is the file name of /sbin/init; had the stat text been used, this would read
    // "systemd".
    want.grandParentProcessName = "init";
    want.foundOn = support::UtcTime{1'700'000'000, 5};
    EXPECT_EQ(items[0].to_value(), want.to_value());
    EXPECT_EQ(items[0], want);
}

TEST_F(ConnFixture, EachLineGetsTheTimeItWasRead) {
    tcp(std::string(kTcpHeader) + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "1001") +
        conn_tcp_line("0100007F:0051", "00000000:0000", "0A", "1001"));
    // The second argument has to make successive clock readings differ, or both items would carry
    // the same time. The two lines share inode 1001, which also shows that one held socket inode
    // can serve more than one line.
    FixedNow now(support::UtcTime{1'700'000'000, 0}, 1000);
    const auto items = collect();
    ASSERT_EQ(items.size(), 2u);
    ASSERT_TRUE(items[0].foundOn && items[1].foundOn);
    EXPECT_NE(*items[0].foundOn, *items[1].foundOn);
}

// One table line, followed by a good one that must still count.
struct LineCase {
    // Becomes the suffix of the generated test name, so it must be unique and limited to letters,
    // digits and underscores.
    std::string name;
    std::string line;
    std::optional<Endpoint> item;  // none: skipped
};

// Prints the name alone, which keeps raw bytes and the one-MiB line out of the test output.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

Endpoint loopback(std::string local, std::uint16_t port, std::string state = "LISTEN") {
    return {std::move(local), port, "0.0.0.0", 0, std::move(state), 100};
}

std::vector<LineCase> conn_line_cases() {
    // Varies one field at a time around a line that would otherwise be accepted, so a skipped case
    // can be blamed on the field it changes.
    const auto line = [](std::string_view local, std::string_view state = "0A", std::string_view inode = "1001") {
        return conn_tcp_line(local, "00000000:0000", state, inode);
    };
    // Ports and states fail differently. A port that does not parse becomes 0 and the item stays:
    // 10000 hex is 65536, one past the 16-bit range, while "+0050" still gives 80. A state that is
    // not hex, or is 100 hex (256), skips the line, whereas 00, 0D and FF stay as UNKNOWN. An
    // inode must be a nonzero 64-bit number with a holder; 18446744073709551616 is one too large.
    // "nine_fields" ends at field 8 and so has no inode at all.
    return {
        {"nine_fields", "   0: 0100007F:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0\n",
         std::nullopt},
        {"inode_x", line("0100007F:0050", "0A", "x"), std::nullopt},
        {"inode_negative", line("0100007F:0050", "0A", "-1"), std::nullopt},
        {"inode_overflow", line("0100007F:0050", "0A", "18446744073709551616"), std::nullopt},
        {"inode_zero", line("0100007F:0050", "0A", "0"), std::nullopt},
        {"inode_held_by_no_pid", line("0100007F:0050", "0A", "4242"), std::nullopt},
        {"local_without_port", line("0100007F"), std::nullopt},
        {"local_three_parts", line("0100007F:0050:1"), std::nullopt},
        {"local_seven_digits", line("100007F:0050"), std::nullopt},
        {"local_ipv6", line("0000000000000000FFFF00000100007F:0050"), std::nullopt},
        {"bad_pair_counts_zero", line("0100007G:0050"), loopback("0.0.0.1", 80)},
        {"character_across_pairs", line("0\xc3\xa9" "0007F:0050"), loopback("127.0.0.0", 80)},
        {"nul_in_a_pair", line("\0\0" "00007F:0050"s), loopback("127.0.0.0", 80)},
        {"port_zzzz", line("0100007F:ZZZZ"), loopback("127.0.0.1", 0)},
        {"port_overflow", line("0100007F:10000"), loopback("127.0.0.1", 0)},
        {"port_empty", line("0100007F:"), loopback("127.0.0.1", 0)},
        {"port_plus_only", line("0100007F:+"), loopback("127.0.0.1", 0)},
        {"port_negative", line("0100007F:-50"), loopback("127.0.0.1", 0)},
        {"port_plus", line("0100007F:+0050"), loopback("127.0.0.1", 80)},
        {"state_00", line("0100007F:0050", "00"), loopback("127.0.0.1", 80, "UNKNOWN")},
        {"state_ff", line("0100007F:0050", "FF"), loopback("127.0.0.1", 80, "UNKNOWN")},
        {"state_0d", line("0100007F:0050", "0D"), loopback("127.0.0.1", 80, "UNKNOWN")},
        {"state_03", line("0100007F:0050", "03"), loopback("127.0.0.1", 80, "SYN-RECEIVED")},
        {"state_0c", line("0100007F:0050", "0C"), loopback("127.0.0.1", 80, "SYN-RECEIVED")},
        {"state_08", line("0100007F:0050", "08"), loopback("127.0.0.1", 80, "CLOSE-WAIT")},
        {"state_three_digits", line("0100007F:0050", "100"), std::nullopt},
        {"state_not_hex", line("0100007F:0050", "G1"), std::nullopt},
        // Fields the collector uses must be UTF-8; without that rule the
        // first two would give 0.0.0.1.
        {"invalid_utf8_local", line("0100007\xff:0050"), std::nullopt},
        {"invalid_utf8_remote",
         conn_tcp_line("0100007F:0050", "0100007\xff:0050", "0A", "1001"), std::nullopt},
        {"invalid_utf8_state", line("0100007F:0050", "0A\xff"), std::nullopt},
        {"invalid_utf8_inode", line("0100007F:0050", "0A", "1001\xff"), std::nullopt},
        {"nul_in_state", line("0100007F:0050", "0A\0"s), std::nullopt},
        {"nul_in_inode", line("0100007F:0050", "0A", "10\0" "01"s), std::nullopt},
        {"invalid_bytes_elsewhere",
         conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "1001", "\xff\xfe:\0\x80"s),
         loopback("127.0.0.1", 80)},
        {"one_mib_line", std::string(1 << 20, 'a') + "\n", std::nullopt},
    };
}

class ConnLine : public ConnFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ConnLine, YieldsItsItemOrIsSkippedAndLaterLinesCount) {
    const LineCase& c = GetParam();
    // The trailing line is valid: port 1F90 is 8080, A000 is 40960 and state 01 is ESTABLISHED. It
    // comes after the case line so that a parser which stops at bad input, or swallows the next
    // line with it, fails the test.
    tcp(std::string(kTcpHeader) + c.line + conn_tcp_line("0100007F:1F90", "0100007F:A000", "01", "1001"));
    std::vector<Endpoint> want;
    // A skipped case adds nothing here, so the expected list holds just the trailing socket.
    if (c.item) want.push_back(*c.item);
    want.push_back({"127.0.0.1", 8080, "127.0.0.1", 40960, "ESTABLISHED", 100});
    EXPECT_EQ(endpoints_of(collect()), want);
}

INSTANTIATE_TEST_SUITE_P(HostileLines, ConnLine, ::testing::ValuesIn(conn_line_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConnFixture, TablesWithoutSocketLines) {
    // Four shapes: an empty file, a header alone, a header cut at 20 bytes with no line feed, and
    // a header followed by one MiB that never reaches a line feed. The last one checks that an
    // unterminated line ends the table quietly rather than producing an item.
    for (const std::string& body : {""s, std::string(kTcpHeader), std::string(kTcpHeader).substr(0, 20),
                                    std::string(kTcpHeader) + std::string(1 << 20, 'a')}) {
        tcp(body);
        // The message is cut to 40 characters because the last body is over one MiB long.
        EXPECT_THAT(collect(), IsEmpty()) << body.substr(0, 40);
    }
}

TEST_F(ConnFixture, AHeaderOverTheLineLimitHidesNoSocket) {
    // If an overlong line were dropped before the header is passed over, the socket line would be
    // taken for the header and lost. Its presence in the result rules that out.
    tcp(std::string(5000, 'h') + "\n" + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "1001"));
    EXPECT_THAT(endpoints_of(collect()), ElementsAre(loopback("127.0.0.1", 80)));
}

TEST_F(ConnFixture, Ipv6TableIsReadButYieldsNothing) {
    tcp(std::string(kTcpHeader) + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "1001"));
    // The expected result is kept for reuse: the same list must come back with no tcp6 file and
    // again once a filled one exists.
    const std::vector<Endpoint> tcp_only = {loopback("127.0.0.1", 80)};
    EXPECT_EQ(endpoints_of(collect()), tcp_only);  // no tcp6 at all

    // A native and an IPv4-mapped socket the owner holds.
    add_proc(tmp, "101", {.exe = "/usr/bin/nc",
                          .stat = conn_stat_line(101, "nc", 1),
                          .cmdline = "nc\0"s,
                          .fds = {{"3", "socket:[2001]"}, {"4", "socket:[2002]"}}});
    tcp6(std::string(kTcpHeader) +
         conn_tcp_line("00000000000000000000000001000000:0016", "00000000000000000000000000000000:0000", "0A",
                       "2001") +
         conn_tcp_line("0000000000000000FFFF00000100007F:0050", "00000000000000000000000000000000:0000", "0A",
                       "2002"));
    EXPECT_EQ(endpoints_of(collect()), tcp_only);

    auto listed = socket_inode_map(root());
    ASSERT_THAT(listed, IsOk());
    // The map is moved into shared, read-only storage because several tables are opened with it.
    // The check before it matters: dereferencing a failed result would be invalid.
    auto map = std::make_shared<const SocketInodeMap>(std::move(*listed));
    auto table6 = open_tcp_table(6, map, root());
    ASSERT_THAT(table6, IsOk());
    EXPECT_EQ(table6->word(), "tcp6");
    // Repeats the check on the table alone, since the full collection above could also come out
    // empty for tcp6 if the file were not opened.
    EXPECT_THAT(collect_tcp_table(std::move(*table6)), IsEmpty());

    // With the IPv4 table gone and tcp6 still there, collection ends with no items rather than an
    // error, while opening the table directly reports the cause; error 2 is ENOENT.
    fs::remove(tmp / "proc/net/tcp");
    EXPECT_THAT(collect(), IsEmpty());
    EXPECT_THAT(open_tcp_table(4, map, root()), IsErrWith(::testing::HasSubstr("os error 2")));
}

TEST_F(ConnFixture, EntriesRunTheTcpTableThenTcp6) {
    tcp(std::string(kTcpHeader) + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "1001") +
        conn_tcp_line("0100007F:0051", "00000000:0000", "0A", "1001"));
    tcp6(std::string(kTcpHeader));
    auto listed = socket_inode_map(root());
    ASSERT_THAT(listed, IsOk());
    auto map = std::make_shared<const SocketInodeMap>(std::move(*listed));
    auto tcp4 = open_tcp_table(4, map, root());
    ASSERT_THAT(tcp4, IsOk());
    // Takes one item and leaves the table positioned after it. The sequence built next continues
    // from there, so it starts at port 0051, which is 81, and not at 80 again.
    auto first = parse_tcp_table_line(*tcp4);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->localPort, 80);
    // Takes over the half-read table; std::nullopt means there is no second table to move on to
    // when this one runs out.
    auto entries = connection_entries_next(std::move(*tcp4), std::nullopt);
    auto second = entries.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->localPort, 81);
    EXPECT_FALSE(entries.next());
    // Asked a second time on purpose: a finished sequence must stay finished instead of reading
    // on.
    EXPECT_FALSE(entries.next());
}

TEST_F(ConnFixture, LogsOnlyTheStepLine) {
    tcp(std::string(kTcpHeader) + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "1001"));
    // Has to exist before collect() runs, since the step line is written during that call.
    CaptureLog log;
    ASSERT_EQ(collect().size(), 1u);
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        // Keeps the collector's own target only, so lines that the process readers log under other
        // targets do not upset the exact match below.
        if (r.target == "linux_survey::connections") lines.push_back(r.message);
    }
    EXPECT_THAT(lines, ElementsAre("Enumerating network connections..."));
    // The list above holds messages without levels, so the level is checked separately.
    EXPECT_TRUE(log.contains(Level::Info, "Enumerating network connections..."));
}

TEST(ConnNoProc, PrintsTheMapMessageAndGivesNothing) {
    TempDir tmp;
    // Gives the temp root some content but no proc folder. ConnFixture would not do here, as its
    // SetUp creates one.
    tmp.write("proc_is_missing", "");
    ::testing::internal::CaptureStdout();
    const auto items = collect_connections(support::HostRoot{.prefix = tmp.path()});
    // The message is expected on standard output, not in the log, which is why stdout is captured
    // around the call.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "can't get the map?\n");
    EXPECT_THAT(items, IsEmpty());
    EXPECT_THAT(socket_inode_map(support::HostRoot{.prefix = tmp.path()}),
                IsErrWith(Eq("No such file or directory (os error 2)")));
}

TEST(ConnSocketLink, OnlyExactSocketLinksCount) {
    struct Case {
        std::string link;
        std::optional<std::uint64_t> inode;
    };
    // The whole text must match: prefix at the very start, digits only, nothing after the bracket.
    // 18446744073709551615 is the largest 64-bit value and is accepted; one more is refused rather
    // than wrapped. A plus sign is refused here, although the port field of a table line accepts
    // one.
    const std::vector<Case> cases = {
        {"socket:[12]", 12},
        {"socket:[18446744073709551615]", 18446744073709551615ull},
        {"socket:[]", std::nullopt},
        {"socket:[1x]", std::nullopt},
        {"socket:[+12]", std::nullopt},
        {"socket:[-1]", std::nullopt},
        {"socket:[18446744073709551616]", std::nullopt},
        {"socket:[12] ", std::nullopt},
        {"pipe:[12]", std::nullopt},
        {"/tmp/socket:[12]", std::nullopt},
        {"anon_inode:[eventfd]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(socket_link_inode(c.link), c.inode);
    }
}

TEST_F(ConnFixture, SocketMapReadsLinkTextsOnly) {
    // A socket file on disk: what a descriptor opened on it would reach
    // through the link, with a file-system inode that no table line holds.
    const fs::path socket_file = tmp / "unix.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because strcpy below also writes the terminating NUL into sun_path.
        ASSERT_LT(socket_file.native().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, socket_file.c_str());
        // Binding creates the socket file, and closing the descriptor does not remove it, so the
        // path is still there when the map is built.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    tmp.write("plain", "x");
    // Of these eight links only descriptor 7 has the exact form. Descriptor 6 names the real
    // socket file: following the link and reading its inode, instead of reading the link text,
    // would add a false entry.
    add_proc(tmp, "200", {.fds = {{"0", "socket:[]"},
                                  {"1", "socket:[1x]"},
                                  {"2", "socket:[18446744073709551616]"},
                                  {"3", "pipe:[12]"},
                                  {"4", "/tmp/socket:[12]"},
                                  {"5", (tmp / "plain").native()},
                                  {"6", socket_file.native()},
                                  {"7", "socket:[12]"}}});
    tmp.write("proc/200/fd/8", "socket:[13]");  // a regular file, not a link
    fs::create_directories(tmp / "proc/300");     // no fd folder
    fs::create_directories(tmp / "proc/self/fd");
    fs::create_symlink("socket:[14]", tmp / "proc/self/fd/3");  // not a pid
    // Exact equality does the work: 1001 comes from SetUp and 12 from pid 200, while 13 and 14
    // must be absent. It also shows that pid 300, which has no fd folder, does not make the
    // listing fail.
    EXPECT_THAT(socket_inode_map(root()), IsOkAnd(Eq(SocketInodeMap{{1001, 100}, {12, 200}})));
}

TEST_F(ConnFixture, ASharedSocketGoesToTheLowestPid) {
    // Made highest first, so a listing in creation order or by name would
    // name another pid than the lowest.
    for (const char* pid : {"20000", "1000", "300"}) {
        add_proc(tmp, pid, {.exe = "/usr/bin/worker", .fds = {{"5", "socket:[777]"}}});
    }
    auto map = socket_inode_map(root());
    ASSERT_THAT(map, IsOk());
    // The comparison has to be numeric. As text the order would be "1000", "20000", "300", and pid
    // 1000 would win.
    EXPECT_EQ(map->at(777), 300u);

    tcp(std::string(kTcpHeader) + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "777"));
    const auto items = collect();
    ASSERT_EQ(items.size(), 1u);
    // Checks the same choice through the whole collection, so the item and the map agree on the
    // owner.
    EXPECT_EQ(items[0].pid, 300u);
}

TEST_F(ConnFixture, OwnerWithoutReadableDataKeepsItsSocketsAndIsReadOnce) {
    // A process gone but for its fd folder: no exe, stat or cmdline.
    add_proc(tmp, "400", {.fds = {{"3", "socket:[4004]"}, {"4", "socket:[4005]"}}});
    // Two lines with different inodes lead to the same pid, which is what lets the warning count
    // below tell one read of the owner from two.
    tcp(std::string(kTcpHeader) + conn_tcp_line("0100007F:0050", "00000000:0000", "0A", "4004") +
        conn_tcp_line("0100007F:0051", "00000000:0000", "0A", "4005"));
    CaptureLog log;
    const auto items = collect();
    ASSERT_EQ(items.size(), 2u);
    // Unreadable details are expected as absent values, not empty strings, and do not cost the
    // item itself.
    for (const auto& item : items) {
        EXPECT_EQ(item.pid, 400u);
        EXPECT_EQ(item.path, std::nullopt);
        EXPECT_EQ(item.processName, std::nullopt);
        EXPECT_EQ(item.commandLine, std::nullopt);
        EXPECT_EQ(item.parentProcessName, std::nullopt);
        EXPECT_EQ(item.grandParentProcessName, std::nullopt);
    }
    // The per-pid readers keep their own lines, once for both sockets.
    int warnings = 0;
    for (const auto& r : log.records()) {
        // Matches the start only, because the text after the colon describes the error.
        if (r.level == Level::Warn && r.message.starts_with("Could not get command line for 400: ")) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
}

TEST(ConnIpWithPort, ParsesAndReportsTheConversionError) {
    EXPECT_THAT(types::parse_ip_with_port("0100007F:0050"),
                IsOkAnd(Eq(types::IpWithPort{"127.0.0.1", 80})));
    // The upper bound of both parts: all four bytes 255, and FFFF, which is 65535.
    EXPECT_THAT(types::parse_ip_with_port("FFFFFFFF:FFFF"),
                IsOkAnd(Eq(types::IpWithPort{"255.255.255.255", 65535})));
    auto bad = types::parse_ip_with_port("0100007F");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "Error occurred while performing conversion");
    // The outer error is generic; the rejected text is named only in its source, so a caller that
    // logs display() alone would not see it. The assertion guards the dereference that follows.
    ASSERT_TRUE(bad.error().source());
    EXPECT_EQ(bad.error().source()->display(), "Unable to convert 0100007F to IpWithPort");
}

// ---- The real host: this process's loopback sockets and a helper's.

std::optional<ConnectionItem> conn_find(const std::vector<ConnectionItem>& items, std::uint16_t local_port,
                                        std::uint16_t remote_port) {
    for (const auto& item : items) {
        // The remote port is needed to tell sockets apart: the listener and the server ends of its
        // connections share one local port, and the listener is the one with remote port 0.
        if (item.localAddr == "127.0.0.1" && item.localPort == local_port && item.remotePort == remote_port) {
            return item;
        }
    }
    return std::nullopt;
}

std::optional<std::string> conn_own_name() {
    // Uses the same process readers as the code under test, so the expected name follows whatever
    // this test binary is called. An unreadable executable gives no name.
    auto exe = processes::read_process_exe(static_cast<std::uint32_t>(::getpid()));
    if (!exe) return std::nullopt;
    return processes::file_name_text(*exe);
}

TEST(ConnRealHost, OwnLoopbackSocketsWithTheirStates) {
    socket_testing::LoopbackSockets sockets;
    std::uint16_t port = 0, client_port = 0, half_closed_port = 0;
    // The order matters and && keeps it: the pairs connect to the listener, so nothing after a
    // failed step runs. The first pair stays open, while the second has its client side shut.
    ASSERT_TRUE(sockets.listen(port) && sockets.pair(false, &client_port) && sockets.pair(true, &half_closed_port))
        << sockets.error();
    const auto self = static_cast<std::uint32_t>(::getpid());

    // The shut client's FIN and its acknowledgement cross loopback at once,
    // but not always before the first look: allow the kernel a moment.
    std::vector<ConnectionItem> items;
    // Waits at most 100 times 20 ms, about two seconds. If the states never settle, the loop just
    // ends and the assertions below report the last snapshot.
    for (int attempt = 0; attempt < 100; ++attempt) {
        items = collect_connections();
        // The two ends of one connection mirror each other: the server's local port is the
        // client's remote port, so the arguments are swapped for the client.
        auto server = conn_find(items, port, half_closed_port);
        auto client = conn_find(items, half_closed_port, port);
        // CLOSE-WAIT means the server has received the client's FIN but has not closed its own
        // side; FIN-WAIT-2 means the client's FIN has been acknowledged.
        if (server && server->state == "CLOSE-WAIT" && client && client->state == "FIN-WAIT-2") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    auto listening = conn_find(items, port, 0);
    ASSERT_TRUE(listening) << "no item for the listener on port " << port;
    EXPECT_EQ(listening->state, "LISTEN");
    EXPECT_EQ(listening->proto, "TCPv4");
    EXPECT_EQ(listening->remoteAddr, "0.0.0.0");
    EXPECT_EQ(listening->pid, self);
    EXPECT_EQ(listening->processName, conn_own_name());
    ASSERT_TRUE(listening->foundOn);

    auto client = conn_find(items, client_port, port);
    auto server = conn_find(items, port, client_port);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->state, "ESTABLISHED");
    EXPECT_EQ(server->state, "ESTABLISHED");
    EXPECT_EQ(client->pid, self);
    EXPECT_EQ(server->pid, self);

    auto shut_server = conn_find(items, port, half_closed_port);
    auto shut_client = conn_find(items, half_closed_port, port);
    ASSERT_TRUE(shut_server && shut_client);
    EXPECT_EQ(shut_server->state, "CLOSE-WAIT");
    EXPECT_EQ(shut_client->state, "FIN-WAIT-2");
}

TEST(ConnRealHost, HelperListenerNamesTheHelperAndThisProgramAsItsParent) {
    support::testing::Child helper(ZORV_SOCKET_HELPER, {"socket_helper"}, support::testing::ChildOptions{{}, true});
    ASSERT_TRUE(helper.started());
    // Reading the port is also the synchronisation: collecting before the helper has announced its
    // listener could miss the socket. The deadline keeps a silent helper from hanging the run.
    auto printed = helper.next_line(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(printed) << "the helper printed no port";
    const auto port = static_cast<std::uint16_t>(std::stoul(*printed));

    const auto items = collect_connections();
    auto listening = conn_find(items, port, 0);
    ASSERT_TRUE(listening) << "no item for the helper's listener on port " << port;
    EXPECT_EQ(listening->state, "LISTEN");
    EXPECT_EQ(listening->pid, static_cast<std::uint32_t>(helper.pid()));
    EXPECT_EQ(listening->path, fs::path(ZORV_SOCKET_HELPER));
    EXPECT_EQ(listening->processName, "socket_helper");
    EXPECT_EQ(listening->commandLine, "socket_helper");
    // This program started the helper, so it must appear as the parent. The inequality that
    // follows makes sure the owner's own name was not reported in its place.
    EXPECT_EQ(listening->parentProcessName, conn_own_name());
    EXPECT_NE(listening->parentProcessName, listening->processName);
    helper.close_stdin();
}

}  // namespace
}  // namespace linux_survey::connections
