// The logger: target levels, the line format, the daily file and its refusals.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/config/agent_config.hpp"
#include "agent/config/exe_path.hpp"
#include "agent/logging.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using agent::LogDispatcher;
using agent::LoggingSettings;
using support::UtcTime;
using support::log::Level;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
using ::testing::HasSubstr;

constexpr std::int64_t JAN_3_2022_17_55_10 = 1641232510;  // 2022-01-03 17:55:10 UTC

// UTC+14: the local date runs ahead of the UTC date from 10:00 UTC on.
void use_test_time_zone() {
    ::setenv("TZ", "XXX-14", 1);
    ::tzset();
}

// A file descriptor standing in for standard output or error.
struct CaptureFile {
    // The descriptor stays -1 or below when the open fails, which is why the destructor checks it
    // before closing.
    explicit CaptureFile(const fs::path& p) : path(p) {
        fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    ~CaptureFile() {
        if (fd >= 0) ::close(fd);
    }
    // Reads through the path, since the descriptor is open for writing only.
    std::string text() const { return slurp(path); }
    fs::path path;
    int fd = -1;
};

// Member order matters here: tmp comes first because out and err are created inside it, and logger
// comes last so that it is destroyed before the descriptors it writes to are closed. The settings
// hold lambdas that capture this, so the rig has to stay at one address; the atomic member already
// rules out copying.
struct LoggerRig {
    explicit LoggerRig(std::optional<Level> level = Level::Info, std::string dir_suffix = "logs")
        : out(tmp / "stdout.txt"), err(tmp / "stderr.txt") {
        // The zone is set for the whole process and is not restored afterwards. It has to be in
        // place before the first record picks its local day.
        use_test_time_zone();
        log_dir = tmp / dir_suffix;
        // The dispatcher is constructed directly, without init_logging, which is the call that
        // creates a missing directory.
        fs::create_directories(log_dir);
        LoggingSettings s;
        s.level = level;
        s.log_directory = log_dir;
        // Counts its calls so that a test can tell a cached prefix value from one computed for
        // each line.
        s.agent_id = [this] {
            ++id_computations;
            return std::string("0c4f6a52-9a0e-4a9c-8d0e-3f2b1c5d7e90");
        };
        s.os_release = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
        // Reads now at the time of the call, so assigning rig.now moves the clock for the next
        // record.
        s.clock = [this] { return now; };
        s.stdout_fd = out.fd;
        s.stderr_fd = err.fd;
        // Kept before the move below, so that a test can change one setting and build a second
        // dispatcher from the rest.
        settings = s;
        logger = std::make_unique<LogDispatcher>(std::move(s));
    }
    // Writes a record the way the facade does (the level check first).
    void log(Level level, std::string_view target, std::string_view message) {
        // Tests that call logger->write directly skip this check, so their records are written
        // without consulting the levels.
        if (logger->enabled(level, target)) logger->write({level, target, message});
    }
    std::string file(const std::string& name) const { return slurp(log_dir / name); }

    TempDir tmp;
    fs::path log_dir;
    CaptureFile out;
    CaptureFile err;
    // The quarter second makes the default timestamp print as 17:55:10.250.
    UtcTime now = UtcTime::from_unix(JAN_3_2022_17_55_10, 250'000'000);
    std::atomic<int> id_computations{0};
    LoggingSettings settings;
    std::unique_ptr<LogDispatcher> logger;
};

// A root matches when the target equals it or goes on with a double colon. So agent::api takes the
// configured level, while agentx::y and agent:api fall back to Warn like a library. The codesigned
// root is silent whatever is configured, but codesignedx is just another library name.
TEST(LogTargets, LevelsFollowTheLongestMatchingRoot) {
    struct Case {
        std::string_view target;
        std::optional<Level> level;
    };
    // Debug differs from both the Warn fallback and the silent result, so each row shows which of
    // the three rules was applied.
    const std::optional<Level> configured = Level::Debug;
    const std::vector<Case> cases = {
        {"agent", Level::Debug},
        {"agent::api", Level::Debug},
        {"agent_types::db::client", Level::Debug},
        {"agent_web", Level::Debug},
        {"linux_survey::install::systemd", Level::Debug},
        {"multi_hasher", Level::Debug},
        {"response::lua", Level::Debug},
        {"event_tracer", Level::Debug},
        {"windows_survey", Level::Debug},
        {"macos_survey::x", Level::Debug},
        {"agent_typesx", Level::Warn},
        {"agentx::y", Level::Warn},
        {"agent:api", Level::Warn},
        {"crontab_parser", Level::Warn},
        {"user_resolver", Level::Warn},
        {"compressor", Level::Warn},
        {"hyper::client", Level::Warn},
        {"", Level::Warn},
        {"codesigned", std::nullopt},
        {"codesigned::verify", std::nullopt},
        {"codesignedx", Level::Warn},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::target_level(c.target, configured), c.level) << c.target;
    // With no configured level the program's own targets yield no level at all, rather than the
    // library fallback.
    EXPECT_EQ(agent::target_level("agent::api", std::nullopt), std::nullopt);
}

// 17:55:10 UTC is 07:55:10 on the next day in UTC+14, so the line carries the date 2022-01-03
// while the file name carries 2022-01-04.
TEST(LogLine, MatchesGoldenLineAndGoesToTheLocalDaysFile) {
    LoggerRig rig;
    rig.log(Level::Info, "agent::api", "Heartbeat sent");
    const std::string golden = slurp(fs::path(ZORV_TEST_DATA_DIR) / "log_line.golden");
    EXPECT_EQ(rig.file("agent-2022-01-04.log"), golden);
    EXPECT_EQ(rig.out.text(), golden);
    // A file named after the UTC date would mean that the name was taken from the printed
    // timestamp.
    EXPECT_FALSE(fs::exists(rig.log_dir / "agent-2022-01-03.log"));
    EXPECT_EQ(rig.err.text(), "");
}

// The fraction grows in groups of three digits: none for 0, three for 250'000'000 ns, six for
// 120'000 ns (.000120) and nine for 1 ns. Trailing zeros inside a group stay.
TEST(LogLine, FractionUsesTheFewestDigitsThatHoldIt) {
    LoggerRig rig;
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "17:55:10 UTC]"},
        {250'000'000, "17:55:10.250 UTC]"},
        {120'000, "17:55:10.000120 UTC]"},
        {123'456'789, "17:55:10.123456789 UTC]"},
        {1, "17:55:10.000000001 UTC]"},
    };
    for (const auto& [nanos, text] : cases) {
        rig.now = UtcTime::from_unix(JAN_3_2022_17_55_10, nanos);
        rig.log(Level::Warn, "agent", "x");
    }
    // The lines come back in the order they were written, so the second loop pairs each one with
    // its case.
    std::istringstream lines(rig.out.text());
    std::string line;
    for (const auto& [nanos, text] : cases) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "[2022-01-03 " + text + "[WARN][agent][0c4f6a52-9a0e-4a9c-8d0e-3f2b1c5d7e90]"
                                                "[Debian GNU/Linux 12 (bookworm)][2.2.1.230] x");
    }
}

TEST(LogLine, RecordsAroundLocalMidnightGoToTwoFiles) {
    LoggerRig rig;
    // Local midnight of 2022-01-04 in UTC+14 is 2022-01-03 10:00:00 UTC.
    const std::int64_t midnight = JAN_3_2022_17_55_10 - (7 * 3600 + 55 * 60 + 10);
    // One millisecond before local midnight, 23:59:59.999 on 3 January. The next record is only
    // two milliseconds later, so the file has to be chosen for each record from its own time.
    rig.now = UtcTime::from_unix(midnight - 1, 999'000'000);
    rig.log(Level::Info, "agent", "before");
    rig.now = UtcTime::from_unix(midnight, 1'000'000);
    rig.log(Level::Info, "agent", "after");
    EXPECT_THAT(rig.file("agent-2022-01-03.log"), HasSubstr("] before\n"));
    EXPECT_THAT(rig.file("agent-2022-01-04.log"), HasSubstr("] after\n"));
    EXPECT_THAT(rig.file("agent-2022-01-03.log"), ::testing::Not(HasSubstr("after")));
}

TEST(LogLine, ConfiguredLevelsDecideWhatIsWritten) {
    {
        LoggerRig rig(Level::Info);
        rig.log(Level::Debug, "agent::api", "debug-own");
        rig.log(Level::Info, "agent::api", "info-own");
        rig.log(Level::Warn, "hyper", "warn-lib");
        rig.log(Level::Info, "hyper", "info-lib");
        // Even an error from this target is dropped, because it has no level at all.
        rig.log(Level::Error, "codesigned", "never");
        // The maximum is the more verbose of the configured level and the Warn that libraries get,
        // here Info.
        EXPECT_EQ(rig.logger->max_level(), Level::Info);
        const std::string out = rig.out.text();
        EXPECT_THAT(out, HasSubstr("info-own"));
        EXPECT_THAT(out, HasSubstr("warn-lib"));
        for (auto dropped : {"debug-own", "info-lib", "never"}) EXPECT_THAT(out, ::testing::Not(HasSubstr(dropped)));
        // Both outputs get the same bytes, so filtering happens before the line is split between
        // them.
        EXPECT_EQ(out, rig.file("agent-2022-01-04.log"));
    }
    {
        // "quiet": warn and error of the program's own targets pass.
        LoggerRig rig(Level::Warn);
        rig.log(Level::Error, "agent", "error-own");
        rig.log(Level::Warn, "agent", "warn-own");
        rig.log(Level::Info, "agent", "info-own");
        EXPECT_THAT(rig.out.text(), HasSubstr("error-own"));
        EXPECT_THAT(rig.out.text(), HasSubstr("warn-own"));
        EXPECT_THAT(rig.out.text(), ::testing::Not(HasSubstr("info-own")));
        EXPECT_EQ(rig.logger->max_level(), Level::Warn);
    }
    {
        // "off": the program's own targets are silent, libraries still warn.
        LoggerRig rig(std::nullopt);
        rig.log(Level::Error, "agent", "own");
        rig.log(Level::Warn, "hyper", "lib");
        EXPECT_THAT(rig.out.text(), ::testing::Not(HasSubstr("own")));
        EXPECT_THAT(rig.out.text(), HasSubstr("lib"));
        // Although the configuration is off, the maximum stays at Warn. A lower answer would let
        // callers that test it first discard the library warnings.
        EXPECT_EQ(rig.logger->max_level(), Level::Warn);
    }
    {
        LoggerRig rig(Level::Trace);
        rig.log(Level::Trace, "agent_types::db", "trace-own");
        EXPECT_THAT(rig.out.text(), HasSubstr("[TRACE][agent_types::db]"));
        EXPECT_EQ(rig.logger->max_level(), Level::Trace);
    }
}

// The counter covers three stages: building the dispatcher computes nothing, a record dropped by
// its level computes nothing, and three written records share one computation.
TEST(LogLine, PrefixValuesAreComputedOnceOnTheFirstLine) {
    LoggerRig rig;
    EXPECT_EQ(rig.id_computations.load(), 0);
    rig.log(Level::Debug, "agent", "dropped");
    EXPECT_EQ(rig.id_computations.load(), 0);
    for (int i = 0; i < 3; ++i) rig.log(Level::Info, "agent", "x");
    EXPECT_EQ(rig.id_computations.load(), 1);
}

// Each suffix must lead to the same file, and the empty error output shows that the open succeeded
// at the first try.
TEST(LogFile, DirectoryAndNameAreJoinedByOneSlash) {
    for (std::string suffix : {"logs/", "logs//", "logs"}) {
        LoggerRig rig(Level::Info, suffix);
        rig.log(Level::Info, "agent", "x");
        EXPECT_TRUE(fs::exists(rig.tmp / "logs/agent-2022-01-04.log")) << suffix;
        EXPECT_EQ(rig.err.text(), "") << suffix;
    }
}

TEST(LogFile, PlantedLinkIsRefusedOnceAndStandardOutputGoesOn) {
    LoggerRig rig;
    auto sentinel = rig.tmp.write("sentinel", "untouched");
    // The link carries exactly the name that the rig's clock selects, so the first record runs
    // into it.
    fs::create_symlink(sentinel, rig.log_dir / "agent-2022-01-04.log");
    rig.log(Level::Info, "agent", "one");
    rig.log(Level::Info, "agent", "two");
    // Following the link would have appended the records to this file.
    EXPECT_EQ(slurp(sentinel), "untouched");
    EXPECT_THAT(rig.out.text(), HasSubstr("] two\n"));
    const std::string err = rig.err.text();
    EXPECT_THAT(err, HasSubstr("Cannot open log file " + (rig.log_dir / "agent-2022-01-04.log").native()));
    // Two records failed to reach the file, but the failure is reported on one line only.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    // Once the file works again, it is written, and a new failure is reported anew.
    fs::remove(rig.log_dir / "agent-2022-01-04.log");
    // The dispatcher tries the file again for a later record, so removing the link is enough for
    // recovery and no restart is needed.
    rig.log(Level::Info, "agent", "three");
    EXPECT_THAT(rig.file("agent-2022-01-04.log"), HasSubstr("] three\n"));
    fs::create_symlink(sentinel, rig.log_dir / "agent-2022-01-05.log");
    // One day on, the local date is 5 January, whose file name is taken by the second link.
    rig.now.seconds += 86400;
    rig.log(Level::Info, "agent", "four");
    const std::string err2 = rig.err.text();
    // The error text accumulates over the test: one line from the first failure and one from the
    // new failure after the recovery.
    EXPECT_EQ(std::count(err2.begin(), err2.end(), '\n'), 2);
}

TEST(LogFile, FifoAndHardLinkedFilesAreRefusedWithoutBlocking) {
    LoggerRig rig;
    // Opening a FIFO for writing normally waits for a reader. None exists here, so a plain
    // blocking open would hang the test.
    ASSERT_EQ(::mkfifo((rig.log_dir / "agent-2022-01-04.log").c_str(), 0644), 0);
    rig.log(Level::Info, "agent", "fifo");
    EXPECT_THAT(rig.out.text(), HasSubstr("] fifo\n"));
    EXPECT_THAT(rig.err.text(), HasSubstr("Cannot open log file"));

    LoggerRig linked;
    auto other = linked.tmp.write("other.log", "");
    // A hard link is a regular file and no symbolic link, so only its link count of two gives it
    // away.
    fs::create_hard_link(other, linked.log_dir / "agent-2022-01-04.log");
    linked.log(Level::Info, "agent", "linked");
    EXPECT_EQ(slurp(other), "");
    EXPECT_THAT(linked.err.text(), HasSubstr("not a regular file with one link"));
}

TEST(LogFile, ClosedStandardOutputDoesNotStopTheFile) {
    LoggerRig rig;
    // A descriptor that cannot be written stands for a closed standard output
    // (a really closed number could be taken by the log file itself).
    CaptureFile unwritable(rig.tmp / "ro");
    ::close(unwritable.fd);
    // Writing to a read-only descriptor fails with EBADF, which is error 9 in the expected
    // message. Storing it in the struct leaves its closing to the destructor.
    unwritable.fd = ::open(unwritable.path.c_str(), O_RDONLY | O_CLOEXEC);
    rig.settings.stdout_fd = unwritable.fd;
    // A second dispatcher takes the changed descriptor but shares the rig's directory, clock and
    // error output. The rig's own logger writes nothing in this test.
    LogDispatcher logger(rig.settings);
    logger.write({Level::Info, "agent", "first"});
    logger.write({Level::Info, "agent", "second"});
    EXPECT_THAT(rig.file("agent-2022-01-04.log"), HasSubstr("] second\n"));
    const std::string err = rig.err.text();
    EXPECT_THAT(err, HasSubstr("Cannot write log records to standard output: Bad file descriptor (os error 9)"));
    // Both records failed on standard output, and the failure is reported once.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(InitLogging, ClosedStandardOutputNeverBecomesTheLogFile) {
    TempDir tmp;
    // The child gives up its standard output and installs a process-wide sink; the fork keeps both
    // away from the test runner.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(STDOUT_FILENO);
        // A sink inherited from the parent would make init_logging refuse to install.
        support::log::replace_sink(nullptr);
        LoggingSettings s;
        s.log_directory = tmp / "logs";
        s.clock = [] { return UtcTime::from_unix(JAN_3_2022_17_55_10); };
        // The exit status is the child's only report to the parent: 2 for a failed initialization,
        // 0 for success. _exit skips the exit handlers inherited from the test runner.
        if (!agent::init_logging(s)) ::_exit(2);
        support::log::info("agent", "once");
        support::log::info("agent", "twice");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // This test sets no time zone, so the name is computed with the same function and in the same
    // inherited zone as the child used.
    const std::string text = slurp(tmp / "logs" / agent::log_file_name(UtcTime::from_unix(JAN_3_2022_17_55_10)));
    // An open takes the lowest free descriptor, which is 1 once standard output is closed. Had the
    // log file landed there, each record would reach it twice, giving four lines instead of two.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// Four threads write 200 long lines each. Checking both the start and the end of every line
// catches one record cut into another, and the total of 800 catches lost or doubled lines.
TEST(LogFile, LinesOfManyThreadsStayWhole) {
    LoggerRig rig;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&rig, t] {
            for (int i = 0; i < 200; ++i)
                rig.logger->write({Level::Info, "agent", fmt::format("thread {} line {} {}", t, i, std::string(200, 'x'))});
        });
    // The file is read only after all writers have finished, so the count is final.
    for (auto& th : threads) th.join();
    std::istringstream lines(rig.file("agent-2022-01-04.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line.starts_with("[2022-01-03 17:55:10.250 UTC][INFO][agent]")) << line;
        ASSERT_TRUE(line.ends_with(std::string(200, 'x'))) << line;
    }
    EXPECT_EQ(count, 800);
}

TEST(LogLine, StandardOutputTakesTheProcessWideLock) {
    // Program output (support::write_stdout_line) holds the same lock, so a
    // record never lands inside one of its lines.
    LoggerRig rig;
    // Taken before the writer starts, so the record cannot slip out first.
    std::unique_lock held(support::stdout_lock());
    std::thread writer([&rig] { rig.log(Level::Info, "agent", "waits for the lock"); });
    // Gives the writer time to reach the lock. If the thread is slow to start, the next check
    // still passes, so the delay cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(rig.out.text(), "");
    // The lock has to go before the join, because the writer cannot finish while it is held.
    held.unlock();
    writer.join();
    EXPECT_THAT(rig.out.text(), HasSubstr("] waits for the lock\n"));
}

TEST(LoggingSettings, FollowTheConfiguration) {
    TempDir tmp;
    // The default log directory is derived from the executable's location, so opt/agent.exe gives
    // opt/logs/.
    agent::config::override_current_exe(tmp / "opt/agent.exe");
    struct Case {
        std::vector<std::string> args;
        std::string file;  // empty: no configuration file
        std::optional<Level> level;
        fs::path dir;
    };
    // A level from the command line beats the file, and --verbose beats --debug. The file's level
    // is read without regard to the case shown in WARN, but its log-directory is ignored in favour
    // of the default.
    const std::vector<Case> cases = {
        {{}, "", Level::Info, tmp / "opt/logs/"},
        {{"--debug"}, "log-level = \"off\"", Level::Debug, tmp / "opt/logs/"},
        {{"--verbose", "--debug", "--log-dir", "/var/log/agentlogs"}, "", Level::Trace, "/var/log/agentlogs"},
        {{}, "log-level = \"WARN\"\nlog-directory = \"/not/read\"", Level::Warn, tmp / "opt/logs/"},
        {{}, "log-level = \"trace\"", Level::Trace, tmp / "opt/logs/"},
        {{}, "log-level = \"off\"", std::nullopt, tmp / "opt/logs/"},
    };
    for (const auto& c : cases) {
        auto options = agent::config::command_line::parse_args(c.args);
        ASSERT_THAT(options, IsOk());
        std::optional<agent::config::ConfigFile> file;
        if (!c.file.empty()) file = agent::config::ConfigFile::parse(c.file).value();
        const agent::config::AgentConfig config{*options, file, "0c4f6a52-9a0e-4a9c-8d0e-3f2b1c5d7e90"};
        const LoggingSettings s = agent::logging_settings(config);
        EXPECT_EQ(s.level, c.level) << c.file;
        // Paths compare element by element, so the trailing slash of the default directory is part
        // of what is expected.
        EXPECT_EQ(s.log_directory, c.dir) << c.file;
        EXPECT_EQ(s.agent_id(), "0c4f6a52-9a0e-4a9c-8d0e-3f2b1c5d7e90");
        EXPECT_EQ(s.build_version, "2.2.1.230");
    }
    // The override is process-wide and would otherwise point later tests at this test's temporary
    // directory.
    agent::config::override_current_exe(std::nullopt);
}

TEST(InitLogging, CreatesTheDirectoryInstallsOnceAndRefusesAFile) {
    TempDir tmp;
    use_test_time_zone();
    auto file = tmp.write("not-a-dir", "x");
    LoggingSettings bad;
    bad.log_directory = file;
    auto r = agent::init_logging(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Cannot create log directory");
    EXPECT_TRUE(std::holds_alternative<agent::LoggingError::CreateLogDir>(r.error().value()));
    // A directory below a regular file cannot be created either, so this fails like the first
    // attempt.
    bad.log_directory = file / "below";
    EXPECT_FALSE(agent::init_logging(bad));

    // An earlier test in the same process may have left a sink installed.
    support::log::replace_sink(nullptr);
    CaptureFile out(tmp / "stdout.txt");
    LoggingSettings s;
    s.level = Level::Info;
    // None of these levels exists yet, so init_logging has to create the whole chain.
    s.log_directory = tmp / "a/b/logs/";
    s.agent_id = [] { return std::string("id"); };
    s.os_release = [] { return std::string("os"); };
    s.clock = [] { return UtcTime::from_unix(JAN_3_2022_17_55_10); };
    s.stdout_fd = out.fd;
    ASSERT_THAT(agent::init_logging(s), IsOk());
    EXPECT_TRUE(fs::is_directory(tmp / "a/b/logs"));
    support::log::info("agent::api", "through the facade {}", 1);
    support::log::debug("agent::api", "filtered");
    support::log::warn("hyper", "library warning");
    EXPECT_FALSE(support::log::enabled(Level::Debug, "agent"));

    // The first dispatcher is still installed, so the second call fails and leaves it in place.
    auto again = agent::init_logging(s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Logging initialization failed");
    EXPECT_EQ(again.error().debug(), "InitLogging");
    // Removes the dispatcher from the facade before out goes out of scope and closes the
    // descriptor it was given.
    support::log::replace_sink(nullptr);

    // The clock has no fraction, so none is printed. The filtered debug record is absent, while
    // the library warning passes.
    EXPECT_EQ(slurp(tmp / "a/b/logs/agent-2022-01-04.log"),
              "[2022-01-03 17:55:10 UTC][INFO][agent::api][id][os][2.2.1.230] through the facade 1\n"
              "[2022-01-03 17:55:10 UTC][WARN][hyper][id][os][2.2.1.230] library warning\n");
    EXPECT_EQ(out.text(), slurp(tmp / "a/b/logs/agent-2022-01-04.log"));
}

}  // namespace
