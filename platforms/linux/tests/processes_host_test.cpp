// Process enumeration on the real host, with children the tests start and reap.
#include <sys/prctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platforms/linux/processes.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace linux_survey::processes {
namespace {

namespace fs = std::filesystem;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::Child;
using support::testing::TempDir;

// Runs the process readers against live `/proc` data and compares the results with facts the tests
// fix themselves: a child's arguments, its file name, its parent. A test usually starts a `Child`,
// waits with `wait_for_comm` until the new name is visible, then calls `enumerate_processes` and
// picks its record with `find`. The wait has to come first, because until the exec or prctl has
// happened the child still shows the name and arguments of the test program. Other tests use `ps`
// as a second opinion, or let processes come and go during the walk.
std::string sleep_path() {
    for (const char* p : {"/usr/bin/sleep", "/bin/sleep"}) {
        if (::access(p, X_OK) == 0) return p;
    }
    return {};
}

// The result points into `list`, so it is usable only while that vector lives unchanged. A pid
// that is not listed gives null, which callers check before reading fields.
const HostProcess* find(const std::vector<HostProcess>& list, std::uint32_t pid) {
    for (const auto& p : list) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

// Waits until the child's comm shows `name` (the exec or prctl has happened).
bool wait_for_comm(pid_t pid, const std::string& name) {
    // 500 tries with 2 ms between them give the child about a second. An unreadable comm file
    // counts as "not yet" rather than as a failure, so only the timeout returns false.
    for (int i = 0; i < 500; ++i) {
        auto comm = support::read_host_file("/proc/" + std::to_string(pid) + "/comm");
        // The kernel ends the comm file with a line feed. Comparing the whole text, rather than
        // its first line, also lets a name that itself contains a line feed match.
        if (comm && *comm == name + "\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Taken from the executable link and not from comm, so a test program name longer than 15 bytes is
// not cut. An unreadable link gives an empty string.
std::string own_exe_name() {
    auto exe = read_process_exe(static_cast<std::uint32_t>(::getpid()));
    return exe ? exe->filename().string() : std::string();
}

TEST(ProcessesOnHost, ChildAppearsWithTrueParentAndJoinedArguments) {
    const std::string sleep = sleep_path();
    if (sleep.empty()) GTEST_SKIP() << "no sleep program";
    // Two operands after the program name, so that the joining of arguments with single spaces
    // shows in the expected "sleep 30 1".
    Child child(sleep, {"sleep", "30", "1"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_for_comm(child.pid(), "sleep"));

    auto list = enumerate_processes(true);
    const HostProcess* p = find(list, static_cast<std::uint32_t>(child.pid()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ppid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(p->commandLine, "sleep 30 1");
    EXPECT_EQ(p->processName, "sleep");
    EXPECT_EQ(p->parentProcessName, own_exe_name());
    ASSERT_TRUE(p->parentCommandLine);
    // Pointer size in bits, 8 * 8 = 64 on a 64-bit build; this takes the sleep program to have the
    // same word size as the test program.
    EXPECT_EQ(p->bitness, static_cast<std::uint8_t>(sizeof(void*) * 8));
    EXPECT_TRUE(p->started);
    // The check before this one rules out that the two are equal merely because both are unset.
    EXPECT_EQ(p->started, p->eventTime);
    // The child runs under our own user, and root is the one account whose name and number are
    // known on any host.
    if (::geteuid() == 0) {
        EXPECT_EQ(p->owner, "root");
        EXPECT_EQ(p->uid, "0");
    }
    // Ascending pids, each once.
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].pid, list[i].pid);
    // Our own record is there too.
    const HostProcess* self = find(list, static_cast<std::uint32_t>(::getpid()));
    ASSERT_NE(self, nullptr);
#ifndef ZORV_SANITIZE
    // (Under AddressSanitizer our first mapping is shadow memory, not the image.)
    EXPECT_EQ(self->bitness, static_cast<std::uint8_t>(sizeof(void*) * 8));
#endif
}

// In `/proc/<pid>/stat` the name stands in parentheses, here as `(a) S 1 2 3) S <ppid>`. A parser
// that stops at the first `)` would read state S and parent 1; only the text after the last `)`
// holds the real fields.
TEST(ProcessesOnHost, NameCraftedAsStatFieldsKeepsTheTrueParent) {
    const std::string sleep = sleep_path();
    if (sleep.empty()) GTEST_SKIP() << "no sleep program";
    TempDir tmp;
    const fs::path crafted = tmp / "a) S 1 2 3";
    fs::copy_file(sleep, crafted);
    // Replaces the copied permissions with 0700, so the owner can execute the copy whatever mode
    // the source had.
    fs::permissions(crafted, fs::perms::owner_all);
    Child child(crafted.string(), {"a) S 1 2 3", "30"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_for_comm(child.pid(), "a) S 1 2 3"));

    const auto pid = static_cast<std::uint32_t>(child.pid());
    EXPECT_EQ(read_process_ppid(pid), static_cast<std::uint32_t>(::getpid()));
    auto list = enumerate_processes(true);
    const HostProcess* p = find(list, pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ppid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(p->processName, "a) S 1 2 3");
    EXPECT_EQ(p->commandLine, "a) S 1 2 3 30");
}

TEST(ProcessesOnHost, DeletedExecutableAtALongPathKeepsItsFullLinkText) {
    const std::string sleep = sleep_path();
    if (sleep.empty()) GTEST_SKIP() << "no sleep program";
    // A link text far longer than a first readlink buffer, then " (deleted)"
    // once the file is gone.
    TempDir tmp;
    fs::path dir = tmp.path();
    // Six directories of 60 characters, 'a' to 'f', add 6 * 61 = 366 bytes with their separators.
    // Each component stays below the usual limit of 255 bytes for one name.
    for (int i = 0; i < 6; ++i) dir /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(dir);
    const fs::path exe = dir / "long-named-sleeper";
    fs::copy_file(sleep, exe);
    fs::permissions(exe, fs::perms::owner_all);
    // The first argument differs from the file name on purpose: the command line must show
    // "sleeper", while the process name must come from the executable's path.
    Child child(exe.string(), {"sleeper", "30"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_for_comm(child.pid(), "long-named-slee"));  // comm holds 15 bytes
    const auto pid = static_cast<std::uint32_t>(child.pid());
    // An unreadable link becomes an empty path, so it fails the comparison instead of throwing.
    EXPECT_EQ(read_process_exe(pid).value_or(fs::path()), exe);

    // The running child keeps the file's inode alive, so it goes on sleeping after its only name
    // is gone; the kernel then adds the suffix to the link text.
    fs::remove(exe);
    const std::string deleted = exe.string() + " (deleted)";
    EXPECT_EQ(read_process_exe(pid).value_or(fs::path()), fs::path(deleted));
    auto list = enumerate_processes(true);
    const HostProcess* p = find(list, pid);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->path, fs::path(deleted));
    // The name is the last component of the link text, so the suffix stays part of it.
    EXPECT_EQ(p->processName, "long-named-sleeper (deleted)");
    EXPECT_EQ(p->commandLine, "sleeper 30");
}

TEST(ProcessesOnHost, NameWithLineFeedAndInvalidBytesSetByPrctl) {
    const char name[] = "x\n) R 1 (\xff";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The forked copy must not leave this block, or it would carry on as a second run of the test
    // program. `pause` returns after a handled signal, hence the loop.
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        for (;;) ::pause();
    }
    Child child(pid);
    // The name has 10 bytes, within the 15 that comm holds, so it is compared uncut. Its `) R 1 (`
    // imitates the end of the name field with a parent of 1, and the line feed would mislead a
    // reader that takes only the first line.
    ASSERT_TRUE(wait_for_comm(pid, name));
    EXPECT_EQ(read_process_ppid(static_cast<std::uint32_t>(pid)), static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessesOnHost, InvalidByteInArgumentsBecomesReplacementCharacter) {
    const std::string sleep = sleep_path();
    if (sleep.empty()) GTEST_SKIP() << "no sleep program";
    // The literal is split because `\xff` followed by `ee` would be read as one longer hex escape.
    // The byte 0xff cannot occur in valid UTF-8. Comm still becomes "sleep", since exec takes it
    // from the file and not from the first argument.
    Child child(sleep, {"sl\xff" "eep", "30"});
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(wait_for_comm(child.pid(), "sleep"));
    CaptureLog log;
    auto list = enumerate_processes(true);
    const HostProcess* p = find(list, static_cast<std::uint32_t>(child.pid()));
    ASSERT_NE(p, nullptr);
    // EF BF BD is U+FFFD in UTF-8: one replacement for the one bad byte, with the text around it
    // kept.
    EXPECT_EQ(p->commandLine, "sl\xef\xbf\xbd" "eep 30");
    // Other tests' children may exit mid-walk and be logged; only this child matters.
    const std::string ours = "Could not get command line for " + std::to_string(child.pid()) + ":";
    // The colon that ends the searched text keeps pid 12 from matching a message about pid 123.
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.message.find(ours), std::string::npos) << r.message;
    }
}

// One line of `ps -eo pid,ppid,args`.
struct PsRow {
    std::uint32_t ppid;
    std::string args;
};

// Accepts 0x20 to 0x7e, and also an empty string. Reading the bytes as unsigned puts 0x80 and
// above over the upper bound.
bool printable_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

std::map<std::uint32_t, PsRow> ps_rows() {
    std::map<std::uint32_t, PsRow> rows;
    // The `=` after each column drops the header line, and `-ww` lifts the width limit that would
    // cut long command lines. If ps cannot be run the map stays empty, which the caller's check
    // for its own child then reports.
    auto out = support::run_command({"ps", "-eo", "pid=,ppid=,args=", "-ww"});
    if (!out) return rows;
    std::size_t start = 0;
    const std::string& text = out->out;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto words = support::split_whitespace(line);
        if (words.size() < 3) continue;
        std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(std::string(words[0])));
        std::uint32_t ppid = static_cast<std::uint32_t>(std::stoul(std::string(words[1])));
        // The offset is found by pointer difference, which relies on the words being views into
        // `line`. For "  12   1 sleep  31" it is 9, and the cut from there keeps the double space
        // inside the arguments, which joining the words again would lose.
        std::size_t args_at = static_cast<std::size_t>(words[2].data() - line.data());
        rows[pid] = PsRow{ppid, std::string(support::trim(line.substr(args_at)))};
    }
    return rows;
}

TEST(ProcessesOnHost, AgreesWithPs) {
    if (!support::find_program("ps", support::default_search_path())) GTEST_SKIP() << "ps is not installed";
    const std::string sleep = sleep_path();
    Child child(sleep, {"sleep", "31"});
    ASSERT_TRUE(wait_for_comm(child.pid(), "sleep"));
    // ps before and after the enumeration: rows that changed meanwhile (a
    // process that ended, exec'd or was re-parented) are not compared. Other
    // tests running beside this one can still change a process twice between
    // the two ps runs, so a round with a difference is tried again; a real
    // fault differs in every round.
    std::vector<std::string> differences;
    // The first round without a difference ends the loop; otherwise the last round's differences
    // are the ones reported.
    for (int round = 0; round < 3; ++round) {
        differences.clear();
        auto before = ps_rows();
        auto list = enumerate_processes(true);
        auto after = ps_rows();
        ASSERT_TRUE(before.contains(static_cast<std::uint32_t>(child.pid())));

        std::size_t compared = 0;
        for (const auto& [pid, row] : before) {
            auto again = after.find(pid);
            if (again == after.end() || again->second.ppid != row.ppid || again->second.args != row.args) continue;
            const HostProcess* p = find(list, pid);
            // Kernel threads ("[kthreadd]") have no executable and are left out.
            if (row.args.starts_with("[") && row.args.ends_with("]")) {
                if (p != nullptr) differences.push_back("kernel thread listed: " + row.args);
                continue;
            }
            if (p == nullptr || !printable_ascii(row.args)) continue;  // no exe link to read, or ps escaped bytes
            if (p->ppid != row.ppid)
                differences.push_back("pid " + std::to_string(pid) + ": ppid " + std::to_string(p->ppid) + " vs " +
                                      std::to_string(row.ppid));
            if (p->commandLine != row.args)
                differences.push_back("pid " + std::to_string(pid) + ": \"" + p->commandLine.value_or("<none>") +
                                      "\" vs \"" + row.args + "\"");
            ++compared;
        }
        // Guards against passing with nothing tested: our own child can account for one
        // comparison, so at least one other process must have been compared too.
        if (compared <= 1) differences.push_back("compared only " + std::to_string(compared) + " processes");
        // Checked apart from the loop, which skips processes absent from `list` and would hide a
        // missing child.
        const HostProcess* mine = find(list, static_cast<std::uint32_t>(child.pid()));
        if (mine == nullptr || mine->commandLine != "sleep 31") differences.push_back("the test's own child");
        if (differences.empty()) break;
    }
    EXPECT_THAT(differences, ::testing::IsEmpty());
}

TEST(ProcessesOnHost, ShortLivedChildrenDuringEnumeration) {
    std::atomic<bool> stop{false};
    // Keeps processes ending while the walk runs, so a pid may be gone between being listed and
    // being read. Such a process may be left out, but a record that is returned must have its
    // path.
    std::thread churn([&] {
        while (!stop.load()) (void)support::run_command({"true"});
    });
    for (int i = 0; i < 5; ++i) {
        auto list = enumerate_processes(true);
        EXPECT_FALSE(list.empty());
        for (const auto& p : list) EXPECT_TRUE(p.path && !p.path->empty());
    }
    // The flag must be set before the join, or the thread would loop on and the join would not
    // return. The loop above uses EXPECT, which does not leave the function; an early return would
    // destroy a joinable thread and terminate the program.
    stop = true;
    churn.join();
}

TEST(ProcessesOnHost, InitHasNoParentFieldsAndNoLogLines) {
    CaptureLog log;
    EXPECT_EQ(read_process_ppid(1), 0u);
    // Pid 0 stands for "no parent", so its lineage must equal a default-constructed one, with no
    // lookup that logs a message "for 0:".
    EXPECT_EQ(process_lineage(0), ProcessLineage{});
    auto list = enumerate_processes(true);
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.message.find("for 0:"), std::string::npos) << r.message;
    }
    const HostProcess* init = find(list, 1);
    // Reached only after the checks that need no record of pid 1, so those count even where its
    // link is unreadable, as is usual without root.
    if (init == nullptr) GTEST_SKIP() << "the executable link of pid 1 cannot be read here";
    EXPECT_EQ(init->ppid, 0u);
    EXPECT_EQ(init->parentProcessName, std::nullopt);
    EXPECT_EQ(init->grandParentProcessName, std::nullopt);
    EXPECT_EQ(init->parentCommandLine, std::nullopt);
}

}  // namespace
}  // namespace linux_survey::processes
