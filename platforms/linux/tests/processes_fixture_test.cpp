// Process enumeration over fixture /proc and /etc trees under a temp root.
#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platforms/linux/processes.hpp"
#include "platforms/linux/processes/owners.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/host.hpp"
#include "support/testing/fs_trace.hpp"
#include "support/testing/test_support.hpp"

namespace linux_survey::processes {
namespace {

namespace fs = std::filesystem;
using proc_testing::add_proc;
using proc_testing::FakeProc;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::TempDir;

// U+FFFD, the replacement character, in UTF-8: what lossy decoding puts in place of bytes that are
// not valid text.
const std::string kFFFD = "\xef\xbf\xbd";

// Just the five bytes that matter: the four magic bytes and the class, 1 for 32-bit and 2 for
// 64-bit. The literal is split because "E" is a hex digit and would be drawn into the \x7f escape.
std::string elf_header(unsigned char ei_class) { return std::string("\x7f" "ELF", 4) + static_cast<char>(ei_class); }

// The name goes in unescaped, as the kernel writes it, so a test can pass parentheses that imitate
// further fields. The final 42 is field 22, the start time.
std::string stat_line(std::uint32_t pid, const std::string& name, const std::string& ppid) {
    return std::to_string(pid) + " (" + name + ") S " + ppid + " 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 42\n";
}

// Each test gets its own temporary tree and passes root() to the code under test, which then reads
// this /proc and /etc in place of the machine's.
class ProcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Uid 0 has two lines, so that it shows which one names the owner, and the name of uid
        // 4242 is Latin-1 and so cannot be given as text.
        tmp.write("etc/passwd",
                  "root:x:0:0:root:/root:/bin/bash\n"
                  "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                  "latin\xe9:x:4242:4242::/:/bin/sh\n"
                  "root2:x:0:0:second root line:/root:/bin/sh\n");
        tmp.write("etc/group", "root:x:0:\n");
        tmp.write("etc/sudoers", "root ALL=(ALL:ALL) ALL\n");
    }
    support::HostRoot root() const { return support::HostRoot{.prefix = tmp.path()}; }

    // Keeps the first record of a pid, so a duplicate would show up as a map smaller than
    // expected. The records are copies: references into the map stay valid only as long as the map
    // itself.
    std::map<std::uint32_t, HostProcess> by_pid(const std::vector<HostProcess>& list) {
        std::map<std::uint32_t, HostProcess> m;
        for (const auto& p : list) m.emplace(p.pid, p);
        return m;
    }

    TempDir tmp;
};

// A process may choose its own name, including ")" and text that looks like fields, so the last
// ")" in the line is the one that ends the name.
TEST(StatParser, ReadsTheParentAfterTheLastParenthesis) {
    struct Case {
        std::string stat;
        std::optional<std::uint32_t> ppid;
    };
    // In "12 (a) S 1 2 3) S 99 1 1" a cut at the first ")" would give parent 1, while the last
    // gives 99. The parent must be plain digits that fit 32 bits: leading zeros pass, but a sign,
    // a trailing letter or 4294967296 gives no value.
    const std::vector<Case> cases = {
        {"12 (bash) S 1 12 12 0", 1},
        {"12 (a b c) R 7 1", 7},
        {"12 (a) S 1 2 3) S 99 1 1", 99},      // a name that looks like further fields
        {"12 (x\ny) S 5 1", 5},                // a line feed in the name
        {"12 (\xff\xfe)) S 6 1", 6},           // non-UTF-8 bytes and ')' in the name
        {"12 ((()) S 8\n", 8},
        {"12 (n) S 4294967295 1", 4294967295u},
        {"12 (n) S 0042 1", 42},
        {"12 (n) S 4294967296 1", std::nullopt},
        {"12 (n) S -1 1", std::nullopt},
        {"12 (n) S +5 1", std::nullopt},
        {"12 (n) S 5x 1", std::nullopt},
        {"12 (n)", std::nullopt},              // ends after the name
        {"12 (n) S", std::nullopt},
        {"12 (n) S\n", std::nullopt},
        {"12 n S 5 1", std::nullopt},          // no parentheses
        {"12 (n S 5 1", std::nullopt},         // no ')'
        {"12 ) n ( S 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(parse_stat_ppid(c.stat), c.ppid);
    }
}

TEST(ParseStatStartTicks, Field22AfterTheLastParenthesis) {
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
    // utime stime cutime cstime priority nice threads itrealvalue starttime
    const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 0 ";
    struct Case {
        std::string stat;
        std::optional<std::uint64_t> ticks;
    };
    // The tail supplies 18 values, fields 4 to 21, so the number appended to it is field 22. The
    // largest 64-bit value is accepted, and one more gives nothing instead of wrapping to 0.
    const std::vector<Case> cases = {
        {"12 (bash) S" + tail + "123456 9 9", 123456},
        {"12 (a) S 1 2 3) S" + tail + "77 9", 77},            // only the last ')' ends the name
        {"12 (x) 99 (y) S" + tail + "5 1", 5},
        {"12 (n) S" + tail + "18446744073709551615", 18446744073709551615ull},
        {"12 (n) S" + tail + "18446744073709551616", std::nullopt},
        {"12 (n) S" + tail + "-3", std::nullopt},
        {"12 (n) S" + tail, std::nullopt},                     // ends before the start
        {"12 (n) S" + tail + "4x", std::nullopt},
        {"12 n S" + tail + "4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stat);
        EXPECT_EQ(parse_stat_start_ticks(c.stat), c.ticks);
    }
}

// Checks the parser against a line the running kernel wrote. The start time is fixed for the life
// of a process, so two separate reads must agree.
TEST(ParseStatStartTicks, TheRealStatOfThisProcess) {
    auto stat = support::read_host_file("/proc/self/stat");
    ASSERT_TRUE(stat);
    auto ticks = parse_stat_start_ticks(*stat);
    ASSERT_TRUE(ticks);
    // No root is passed, so this reads the real /proc.
    EXPECT_EQ(read_process_start_ticks(static_cast<std::uint32_t>(::getpid())), ticks);
    // Started after boot, and not in the future.
    timespec boot{};
    // CLOCK_BOOTTIME also counts time spent suspended, as the start time in stat does. It is read
    // after stat, so the start cannot come out later than now.
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    // The division turns ticks into whole seconds: at 100 ticks a second, 123456 ticks are 1234
    // seconds after boot.
    EXPECT_LE(*ticks / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)), static_cast<std::uint64_t>(boot.tv_sec));
}

// A trailing slash or "." is skipped to reach the last real component, while a path that ends in
// ".." or has no component gives nothing. The " (deleted)" that the kernel adds to a link target
// is kept as part of the name.
TEST(FileNameText, LastComponentDecodedLossily) {
    EXPECT_EQ(file_name_text("/usr/bin/sleep"), "sleep");
    EXPECT_EQ(file_name_text("/opt/x (deleted)"), "x (deleted)");
    EXPECT_EQ(file_name_text("/opt/a\xff" "b"), "a" + kFFFD + "b");
    EXPECT_EQ(file_name_text("/usr/bin/"), "bin");
    EXPECT_EQ(file_name_text("/usr/bin/."), "bin");
    EXPECT_EQ(file_name_text("rel"), "rel");
    EXPECT_EQ(file_name_text("/"), std::nullopt);
    EXPECT_EQ(file_name_text(""), std::nullopt);
    EXPECT_EQ(file_name_text("/a/.."), std::nullopt);
}

// The first line of seven fields with a valid uid claims that uid, even if its name is unusable:
// uid 6 stays InvalidName although "ok6" follows. Bad bytes matter only in the name, so the
// Latin-1 comment of uid 10 does no harm.
TEST(PasswdOwners, FirstMatchingLineOfSevenFieldsWins) {
    auto table = PasswdOwners::parse(
        "short:x:5:5::/\n"
        "bad\xff:x:6:6::/:/bin/sh\n"
        "ok6:x:6:6::/:/bin/sh\n"
        "padded:x:0007:7::/:/bin/sh\r\n"
        "neg:x:-8:8::/:/bin/sh\n"
        "big:x:4294967296:8::/:/bin/sh\n"
        "a\xe9:x:9:9:caf\xe9:/:/bin/sh\n"
        "ok:x:10:10:caf\xe9 latin-1 comment:/:/bin/sh");
    EXPECT_FALSE(table.contains(5));
    EXPECT_EQ(table.at(6).outcome, PasswdOwners::Outcome::InvalidName);
    EXPECT_EQ(table.at(7).name, "padded");
    EXPECT_EQ(table.at(9).outcome, PasswdOwners::Outcome::InvalidName);
    EXPECT_EQ(table.at(10).name, "ok");
    // Uids 6, 7, 9 and 10 remain. The six-field line, the negative uid and 4294967296 are dropped,
    // while 0007 is read as 7 and the last line counts without its line feed.
    EXPECT_EQ(table.size(), 4u);
}

// A directory entry is a pid if it is all digits and fits 32 bits, so "0042" is sent as 42 and
// "4294967296" is left out. Each message pairs a pid with a flag that is set on the closing
// message alone.
TEST_F(ProcFixture, WalkerSendsNumericEntriesThenCompletion) {
    for (const char* name : {"self", "net", "1a", "0042", "7", "4294967295", "4294967296", "-3", "+5"}) {
        fs::create_directories(tmp / "proc" / name);
    }
    auto [tx, rx] = support::channel<by_proc::ProcMessage>();
    // The sender is moved in, so the channel closes once the walker is done with it and the loop
    // below can end. Nothing is received until this call returns, so the channel must hold all the
    // messages meanwhile.
    by_proc::walk_proc_entries(std::move(tx), root());
    std::vector<std::uint32_t> pids;
    bool done = false;
    while (auto m = rx.recv()) {
        ASSERT_FALSE(done) << "message after completion";
        if (m->second) {
            EXPECT_EQ(m->first, 0u);
            done = true;
        } else {
            pids.push_back(m->first);
        }
    }
    EXPECT_TRUE(done);
    // Directory order is not defined, so the pids are compared without regard to order; sorting is
    // left to the receiving side.
    EXPECT_THAT(pids, ::testing::UnorderedElementsAre(42u, 7u, 4294967295u));
}

// Pids arrive in directory order and may repeat, so the receiver sorts them and drops duplicates.
TEST(ReceivePids, DistinctAscendingAndEndsOnCompletionOrClose) {
    {
        auto [tx, rx] = support::channel<by_proc::ProcMessage>();
        for (std::uint32_t pid : {9u, 3u, 9u, 7u}) ASSERT_TRUE(tx.send({pid, false}));
        ASSERT_TRUE(tx.send({0, true}));
        // The sender is still open in this block, so it is the completion flag that ends the
        // reception, not the closing of the channel.
        ASSERT_TRUE(tx.send({100, false}));  // after completion: not taken
        EXPECT_EQ(by_proc::receive_pids(rx), (std::vector<std::uint32_t>{3, 7, 9}));
    }
    {
        auto [tx, rx] = support::channel<by_proc::ProcMessage>();
        ASSERT_TRUE(tx.send({5, false}));
        { auto gone = std::move(tx); }  // closed without completion
        // A walker that goes away early costs nothing that was already sent: the pids received so
        // far are still returned.
        EXPECT_EQ(by_proc::receive_pids(rx), (std::vector<std::uint32_t>{5}));
    }
}

TEST_F(ProcFixture, WalkerWithoutProcWarnsAndClosesTheChannel) {
    CaptureLog log;
    auto [tx, rx] = support::channel<by_proc::ProcMessage>();
    by_proc::walk_proc_entries(std::move(tx), root());
    // The channel closes with no completion message, which sets a /proc that could not be read
    // apart from one that was read and held no pids.
    EXPECT_FALSE(rx.recv());
    EXPECT_TRUE(log.contains(Level::Warn, "Error reading /proc! No such file or directory (os error 2)"));

    // For the caller of the enumeration, an unreadable /proc is an empty list and not an error.
    auto list = enumerate_processes(true, root());
    EXPECT_TRUE(list.empty());
}

TEST_F(ProcFixture, WalkerStopsWhenTheReceiverIsGone) {
    // Gives the walker a directory to read and a pid to send; without it the run would end in the
    // warning about /proc instead.
    fs::create_directories(tmp / "proc/1");
    CaptureLog log;
    auto [tx, rx] = support::channel<by_proc::ProcMessage>();
    { auto gone = std::move(rx); }
    by_proc::walk_proc_entries(std::move(tx), root());
    EXPECT_TRUE(log.contains(Level::Warn, "Error sending data over channel: sending on a closed channel"));
}

// Builds a chain of parents, 600 to 42 to 200 to 100 to 1, plus odd cases beside it, and checks
// each record against its own files and those of its parent and grandparent. The processes are
// added out of order, so the order of the result has to come from the enumeration.
TEST_F(ProcFixture, EnumerationBuildsRecordsInPidOrder) {
    // The mem bytes sit at the start address of the first maps line, 0x10000000000, which is where
    // the class byte is looked for.
    add_proc(tmp, "1", {.exe = "/sbin/init",
                        .stat = stat_line(1, "systemd", "0"),
                        .cmdline = std::string("/sbin/init\0splash\0", 18),
                        .maps = "10000000000-10000001000 r--p 00000000 fe:01 1 /sbin/init\n",
                        .mem = {{0x10000000000ull, elf_header(2)}},
                        .mtime = 1'600'000'000,
                        .mtime_nsec = 123'456'789});
    add_proc(tmp, "100", {.exe = "/usr/bin/bash",
                          .stat = stat_line(100, "bash", "1"),
                          .cmdline = std::string("-bash\0", 6),
                          .maps = "08048000-08049000 r-xp 00000000 fe:01 2 /usr/bin/bash\n",
                          .mem = {{0x08048000, elf_header(1) + "rest"}}});
    // Has no maps or mem, so its bitness stays unknown while the rest of the record is still
    // filled.
    add_proc(tmp, "200", {.exe = "/opt/tool (deleted)",
                          .stat = stat_line(200, "tool", "100"),
                          .cmdline = ""});
    add_proc(tmp, "300", {.stat = stat_line(300, "kworker/0:1", "2"), .cmdline = ""});  // kernel thread
    // The name contains ") S 1 2 3": cutting at the first ")" would make process 1 the parent
    // instead of 200.
    add_proc(tmp, "42", {.exe = "/nonexistent/dangling",
                           .stat = stat_line(42, "a) S 1 2 3", "200"),
                           .cmdline = std::string("ls\0-l\0", 6)});
    add_proc(tmp, "500", {.exe = "/bin/blank", .stat = stat_line(500, "blank", "1"),
                          .cmdline = std::string("\0 \0\0", 4)});
    const std::string raw_exe = "/opt/bin/caf\xe9";
    // The stat text is written out because its name holds a raw byte, a line feed and a ")". The
    // explicit length of 15 keeps the NULs of the command line.
    add_proc(tmp, "600", {.exe = raw_exe,
                          .stat = "600 (caf\xe9\n) x) S 42 600",
                          .cmdline = std::string("caf\xe9\0--flag\0x\xc2\xa0", 15)});
    add_proc(tmp, "700", {.exe = raw_exe, .stat = stat_line(700, "empty", "600"), .cmdline = ""});

    CaptureLog log;
    auto list = enumerate_processes(false, root());
    // Eight were added and seven come back: 300 has no exe link and is left out.
    ASSERT_EQ(list.size(), 7u);
    std::vector<std::uint32_t> order;
    for (const auto& p : list) order.push_back(p.pid);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 42, 100, 200, 500, 600, 700}));
    auto m = by_pid(list);

    // The parent pid is 0, which stands for no process, so the three fields about ancestors stay
    // absent.
    const HostProcess& init = m.at(1);
    EXPECT_EQ(init.path, "/sbin/init");
    EXPECT_EQ(init.ppid, 0u);
    EXPECT_EQ(init.commandLine, "/sbin/init splash");
    EXPECT_EQ(init.processName, "init");
    EXPECT_EQ(init.parentProcessName, std::nullopt);
    EXPECT_EQ(init.grandParentProcessName, std::nullopt);
    EXPECT_EQ(init.parentCommandLine, std::nullopt);
    EXPECT_EQ(init.bitness, 64);
    // No uid was given to add_proc, so the directory belongs to whoever runs the test, and these
    // two values rely on that being root.
    EXPECT_EQ(init.owner, "root");
    EXPECT_EQ(init.uid, "0");
    // The start time is the modification time of the process directory, kept to the nanosecond.
    EXPECT_EQ(init.started, (support::UtcTime{1'600'000'000, 123'456'789}));
    EXPECT_EQ(init.eventTime, init.started);
    EXPECT_TRUE(init.foundOn);
    EXPECT_EQ(init.accountId, std::nullopt);
    EXPECT_EQ(init.parentPath, std::nullopt);
    EXPECT_EQ(init.decodedPayload, std::nullopt);
    EXPECT_EQ(init.name, std::nullopt);
    EXPECT_EQ(init.ppidSpoofed, std::nullopt);

    // Its parent, init, has parent 0, so there is a parent name but no grandparent name. The bytes
    // after the header in mem play no part in the bitness.
    const HostProcess& bash = m.at(100);
    EXPECT_EQ(bash.bitness, 32);
    EXPECT_EQ(bash.commandLine, "-bash");
    EXPECT_EQ(bash.parentProcessName, "init");
    EXPECT_EQ(bash.grandParentProcessName, std::nullopt);
    EXPECT_EQ(bash.parentCommandLine, "/sbin/init splash");

    // Names come from the target of the exe link and not from stat, hence "tool (deleted)" where
    // stat says "tool".
    const HostProcess& tool = m.at(200);
    EXPECT_EQ(tool.commandLine, "/opt/tool (deleted)");  // empty cmdline: the path
    EXPECT_EQ(tool.processName, "tool (deleted)");
    EXPECT_EQ(tool.parentProcessName, "bash");
    EXPECT_EQ(tool.grandParentProcessName, "init");
    EXPECT_EQ(tool.parentCommandLine, "-bash");
    EXPECT_EQ(tool.bitness, std::nullopt);

    // An empty command line is treated in two ways: process 200 itself shows its path instead, but
    // as a parent it gives no parentCommandLine.
    const HostProcess& dangling = m.at(42);  // a crafted name keeps the true parent
    EXPECT_EQ(dangling.path, "/nonexistent/dangling");
    EXPECT_EQ(dangling.ppid, 200u);
    EXPECT_EQ(dangling.commandLine, "ls -l");
    EXPECT_EQ(dangling.parentProcessName, "tool (deleted)");
    EXPECT_EQ(dangling.grandParentProcessName, "bash");
    EXPECT_EQ(dangling.parentCommandLine, std::nullopt);  // the parent's cmdline is empty

    EXPECT_EQ(m.at(500).commandLine, "");  // NULs and blanks only: present and empty

    // The path keeps its raw bytes so that it can still be used to open the file, while the fields
    // meant as text are decoded, with U+FFFD for the bad byte.
    const HostProcess& cafe = m.at(600);
    EXPECT_EQ(cafe.path->native(), raw_exe);  // raw bytes kept
    EXPECT_EQ(cafe.ppid, 42u);
    EXPECT_EQ(cafe.processName, "caf" + kFFFD);
    EXPECT_EQ(cafe.commandLine, "caf" + kFFFD + " --flag x");  // U+00A0 at the end trimmed
    EXPECT_EQ(cafe.parentProcessName, "dangling");
    EXPECT_EQ(cafe.parentCommandLine, "ls -l");

    const HostProcess& empty = m.at(700);
    EXPECT_EQ(empty.commandLine, "/opt/bin/caf" + kFFFD);  // path text, decoded
    EXPECT_EQ(empty.parentCommandLine, "caf" + kFFFD + " --flag x");

    EXPECT_TRUE(log.contains(Level::Info, "Enumerating processes..."));
    // Asking for the files of pid 0, the parent of init, must not leave a message such as "Could
    // not get ppid for 0:".
    for (const auto& r : log.records()) {
        EXPECT_NE(r.level, Level::Warn) << r.message;
        EXPECT_EQ(r.message.find(" 0:"), std::string::npos) << r.message;
    }
}

// Only Info is ruled out, because parent 1 has no directory here and reading its files may log at
// other levels.
TEST_F(ProcFixture, QuietEnumerationLogsNothing) {
    add_proc(tmp, "5", {.exe = "/bin/x", .stat = stat_line(5, "x", "1"), .cmdline = "x"});
    CaptureLog log;
    auto list = enumerate_processes(true, root());
    ASSERT_EQ(list.size(), 1u);
    for (const auto& r : log.records()) EXPECT_NE(r.level, Level::Info) << r.message;
    EXPECT_FALSE(log.contains(Level::Info, "Enumerating processes..."));
}

// The first address in maps gives the offset in mem at which five bytes are read: the magic must
// fit and the class must be 1 or 2. Anything else leaves the bitness unknown.
TEST_F(ProcFixture, BitnessOnlyFromAWellFormedElfHeader) {
    struct Case {
        std::string name;
        std::optional<std::string> maps;
        std::optional<std::pair<std::uint64_t, std::string>> mem;
        std::optional<std::uint8_t> bitness;
    };
    // Where the address is malformed or out of range, a valid 64-bit header is planted at offset
    // 0, so a reader that fell back to 0 would wrongly answer 64. An address of 2^63 parses as 64
    // bits but does not fit a signed file offset, and 17 hex digits exceed 64 bits altogether.
    const std::vector<Case> cases = {
        {"64 above 4 GiB", "10000000000-10000001000 r--p\n", {{0x10000000000ull, elf_header(2)}}, 64},
        {"32 at a low address", "1000-2000 r--p\n", {{0x1000, elf_header(1)}}, 32},
        {"class byte 0", "1000-2000 r--p\n", {{0x1000, elf_header(0)}}, std::nullopt},
        {"class byte 3", "1000-2000 r--p\n", {{0x1000, elf_header(3)}}, std::nullopt},
        {"not ELF", "1000-2000 r--p\n", {{0x1000, "MZ\x90\x00\x03"}}, std::nullopt},
        {"mem shorter than address + 5", "1000-2000 r--p\n", {{0x1000, std::string("\x7f" "EL", 3)}}, std::nullopt},
        {"maps garbage", "zz-top\n", {{0x0, elf_header(2)}}, std::nullopt},
        {"maps without dash", "10000000000", {{0x0, elf_header(2)}}, std::nullopt},
        {"maps empty", "", {{0x0, elf_header(2)}}, std::nullopt},
        {"address 2^63", "8000000000000000-8000000000001000 r--p\n", {{0x0, elf_header(2)}}, std::nullopt},
        {"address 2^64-1", "ffffffffffffffff-0 r--p\n", {{0x0, elf_header(2)}}, std::nullopt},
        {"address too long", "1ffffffffffffffff-0 r--p\n", {{0x0, elf_header(2)}}, std::nullopt},
        {"no maps", std::nullopt, {{0x0, elf_header(2)}}, std::nullopt},
        {"no mem", "1000-2000 r--p\n", std::nullopt, std::nullopt},
    };
    std::uint32_t pid = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new pid: add_proc creates the exe link, which fails if one is already
        // there.
        add_proc(tmp, std::to_string(pid), {.exe = "/bin/x", .maps = c.maps, .mem = c.mem});
        EXPECT_EQ(read_process_bitness(pid, root()), c.bitness);
        ++pid;
    }
}

// NULs become blanks, bad bytes become U+FFFD and both ends are trimmed, including the no-break
// space U+00A0.
TEST_F(ProcFixture, CommandLineReading) {
    struct Case {
        std::string bytes;
        std::optional<std::string> text;
    };
    // An empty file gives no value, while one of just NULs and blanks gives an empty string.
    // Enumeration depends on the difference, as only the first falls back to the path.
    const std::vector<Case> cases = {
        {std::string("ls\0-l\0", 6), "ls -l"},
        {std::string("\0 \0 ", 4), ""},
        {"", std::nullopt},
        {std::string("a\xff" "b\0c\0", 6), "a" + kFFFD + "b c"},
        {std::string("\xe2\x82\0x", 4), kFFFD + " x"},  // a truncated sequence is one U+FFFD
        {"x\xc2\xa0", "x"},
        {" \t padded \n", "padded"},
    };
    std::uint32_t pid = 2000;
    for (const auto& c : cases) {
        SCOPED_TRACE(pid);
        add_proc(tmp, std::to_string(pid), {.cmdline = c.bytes});
        EXPECT_EQ(read_process_cmdline(pid, root()), c.text);
        ++pid;
    }
}

// More than 2 MiB of arguments must come back complete, so a reader with a fixed buffer or a
// single short read would fail here.
TEST_F(ProcFixture, LongCommandLineIsReadWhole) {
    std::string big;
    for (int i = 0; big.size() < (2u << 20); ++i) big += "argument" + std::to_string(i) + '\0';
    add_proc(tmp, "9", {.cmdline = big});
    std::string expected = big;
    for (char& c : expected) {
        if (c == '\0') c = ' ';
    }
    // The last argument also ends in a NUL, which has become a blank by now and which the reader
    // trims.
    expected.pop_back();
    EXPECT_EQ(read_process_cmdline(9, root()), expected);
}

// Pid 0 stands for "no parent", so failing to read its files is expected and silent. For other
// pids a missing stat is logged at Trace and a missing command line at Warn.
TEST_F(ProcFixture, UnreadableFilesLogOnlyForNonZeroPids) {
    CaptureLog log;
    EXPECT_EQ(read_process_ppid(0, root()), 0u);
    EXPECT_EQ(read_process_cmdline(0, root()), std::nullopt);
    EXPECT_TRUE(log.records().empty());

    // An unreadable parent is reported as 0, the same value as "no parent", so a caller cannot
    // tell the two apart without the log.
    EXPECT_EQ(read_process_ppid(9, root()), 0u);
    EXPECT_EQ(read_process_cmdline(9, root()), std::nullopt);
    EXPECT_TRUE(log.contains(Level::Trace, "Could not get ppid for 9: No such file or directory (os error 2)"));
    EXPECT_TRUE(log.contains(Level::Warn, "Could not get command line for 9: No such file or directory (os error 2)"));

    // A stat that is read but malformed gives 0 silently.
    add_proc(tmp, "10", {.stat = "10 (x) S -1 1"});
    // A second capture that starts empty, so the messages expected above do not count here.
    CaptureLog quiet;
    EXPECT_EQ(read_process_ppid(10, root()), 0u);
    EXPECT_TRUE(quiet.records().empty());

    // FIFOs in place of the files are refused, never opened.
    fs::create_directories(tmp / "proc/11");
    // Nothing opens these for writing, so a blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((tmp / "proc/11/cmdline").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((tmp / "proc/11/stat").c_str(), 0644), 0);
    EXPECT_EQ(read_process_cmdline(11, root()), std::nullopt);
    EXPECT_EQ(read_process_ppid(11, root()), 0u);
}

// The lineage is the process's own name, its parent's name and its own command line. The name is
// "python3.11" from the exe link, not the "py" of stat. Pid 0 gives an empty lineage.
TEST_F(ProcFixture, LineageOfAProcessAndOfPidZero) {
    add_proc(tmp, "1", {.exe = "/sbin/init", .stat = stat_line(1, "init", "0"), .cmdline = "init"});
    add_proc(tmp, "8", {.exe = "/usr/bin/python3.11", .stat = stat_line(8, "py", "1"),
                        .cmdline = std::string("python3\0app.py\0", 15)});
    EXPECT_EQ(process_lineage(8, root()), (ProcessLineage{"python3.11", "init", "python3 app.py"}));
    EXPECT_EQ(process_lineage(0, root()), (ProcessLineage{}));
    EXPECT_EQ(read_process_exe_text(8, root()), fs::path("/usr/bin/python3.11"));
    EXPECT_EQ(read_process_exe_text(99, root()), std::nullopt);
    // This form keeps the error number, which the text form above reduces to an absent value.
    auto err = read_process_exe(99, root());
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().raw_os_error(), ENOENT);
}

// A directory in place of sudoers makes reading it fail in a way that does not count as "missing",
// and the resolver gives up. Owner names come from passwd by another route, so they survive while
// the uid text, which needs the resolver, is absent.
TEST_F(ProcFixture, ResolverFailureLeavesOwnerButNoUid) {
    fs::remove(tmp / "etc/sudoers");
    fs::create_directory(tmp / "etc/sudoers");
    add_proc(tmp, "5", {.exe = "/bin/x", .stat = stat_line(5, "x", "0"), .cmdline = "x"});
    add_proc(tmp, "6", {.exe = "/bin/y", .stat = stat_line(6, "y", "5"), .cmdline = "y"});
    CaptureLog log;
    auto list = enumerate_processes(true, root());
    ASSERT_EQ(list.size(), 2u);
    for (const auto& p : list) {
        EXPECT_EQ(p.owner, "root");
        EXPECT_EQ(p.uid, std::nullopt);
    }
    EXPECT_TRUE(log.records().empty());
}

// Absence alone is tolerated: with no sudoers file at all the resolver still works, unlike with
// the unreadable one in the test before.
TEST_F(ProcFixture, MissingSudoersStillGivesUids) {
    fs::remove(tmp / "etc/sudoers");
    add_proc(tmp, "5", {.exe = "/bin/x", .stat = stat_line(5, "x", "0"), .cmdline = "x"});
    auto list = enumerate_processes(true, root());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].owner, "root");
    EXPECT_EQ(list[0].uid, "0");
}

// Covers three outcomes. A uid without a passwd line has no owner but shows its number, a uid
// whose name is not UTF-8 has neither and is warned about, and a uid with a good name has its
// owner but no uid text once the resolver fails.
TEST_F(ProcFixture, OwnersFromThePrefixedPasswd) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown to other uids needs root";
    add_proc(tmp, "5", {.exe = "/bin/x", .stat = stat_line(5, "x", "0"), .cmdline = "x", .uid = 100000});
    add_proc(tmp, "6", {.exe = "/bin/y", .stat = stat_line(6, "y", "0"), .cmdline = "y", .uid = 4242});
    add_proc(tmp, "7", {.exe = "/bin/z", .stat = stat_line(7, "z", "0"), .cmdline = "z", .uid = 1});
    // Without a refreshable resolver an unmapped uid still shows its number.
    fs::remove(tmp / "etc/group");
    CaptureLog log;
    auto m = by_pid(enumerate_processes(true, root()));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(5).owner, std::nullopt);  // unmapped: no made-up account
    EXPECT_EQ(m.at(5).uid, "100000");
    EXPECT_EQ(m.at(6).owner, std::nullopt);  // Latin-1 name
    EXPECT_EQ(m.at(6).uid, std::nullopt);
    EXPECT_TRUE(log.contains(Level::Warn, "Unable to get username of 4242"));
    EXPECT_EQ(m.at(7).owner, "daemon");
    EXPECT_EQ(m.at(7).uid, std::nullopt);  // the resolver cannot refresh without /etc/group
}

TEST_F(ProcFixture, EnumerationReadsPasswdOncePerCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown to other uids needs root";
    // Owner names take the first line of a uid; the resolver's uid text the
    // last line of a name, as written.
    tmp.write("etc/passwd",
              "root:x:0:0:root:/root:/bin/bash\n"
              "padded:x:0007:7::/:/bin/sh\n"
              "dup:x:8:8::/:/bin/sh\n"
              "dup:x:9:9::/:/bin/sh\n"
              "root2:x:0:0::/:/bin/sh\n");
    // Uid 8 shows both rules at work: its line gives the owner "dup", and looking that name up
    // again finds the last "dup" line, so the uid text is "9". Likewise uid 7 becomes "padded" and
    // then "0007", as written in the file.
    add_proc(tmp, "5", {.exe = "/bin/a", .stat = stat_line(5, "a", "0"), .cmdline = "a", .uid = 7});
    add_proc(tmp, "6", {.exe = "/bin/b", .stat = stat_line(6, "b", "0"), .cmdline = "b", .uid = 8});
    add_proc(tmp, "7", {.exe = "/bin/c", .stat = stat_line(7, "c", "0"), .cmdline = "c", .uid = 0});
    add_proc(tmp, "8", {.exe = "/bin/d", .stat = stat_line(8, "d", "0"), .cmdline = "d", .uid = 100000});
    // The second round shows that nothing is kept between calls: the file is opened again, once,
    // and the results are the same. The trace is created inside the loop so that each call is
    // counted on its own.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        support::testing::FsTrace trace;
        auto m = by_pid(enumerate_processes(true, root()));
        EXPECT_EQ(trace.opens_of(tmp / "etc/passwd"), 1u);
        ASSERT_EQ(m.size(), 4u);
        EXPECT_EQ(m.at(5).owner, "padded");
        EXPECT_EQ(m.at(5).uid, "0007");
        EXPECT_EQ(m.at(6).owner, "dup");
        EXPECT_EQ(m.at(6).uid, "9");
        EXPECT_EQ(m.at(7).owner, "root");
        EXPECT_EQ(m.at(7).uid, "0");
        EXPECT_EQ(m.at(8).owner, std::nullopt);
        EXPECT_EQ(m.at(8).uid, "100000");
    }
}

// Collects a single pid without a listing of /proc, so the parent's name has to be read directly
// from the parent's own directory.
TEST_F(ProcFixture, CollectOneProcess) {
    add_proc(tmp, "1", {.exe = "/sbin/init", .stat = stat_line(1, "init", "0"), .cmdline = "init"});
    add_proc(tmp, "3", {.exe = "/bin/sh", .stat = stat_line(3, "sh", "1"), .cmdline = std::string("sh\0-c\0", 6)});
    // The resolver state belongs to the caller and is passed to both calls below, so it can serve
    // several lookups.
    user_resolver::UserResolverState state(root());
    auto p = collect_process_info(3, state, root());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ppid, 1u);
    EXPECT_EQ(p->commandLine, "sh -c");
    EXPECT_EQ(p->parentProcessName, "init");
    EXPECT_EQ(p->uid, "0");
    // Pid 4 has no directory, so there is no record at all instead of one with empty fields.
    EXPECT_FALSE(collect_process_info(4, state, root()));
}

}  // namespace
}  // namespace linux_survey::processes
