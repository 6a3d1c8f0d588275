// The install job of a temporary run: the database copy into the
// installation, the removal of the run's own files, and the whole job against
// a root prefix with fake init-system commands and the loopback server. No
// case touches this host's service or its /opt: every path lies in a
// temporary folder, and the process end goes through the quick-exit seam.
#include "agent/jobs/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent/tests/db_test_util.hpp"
#include "agent_types/db/client.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/command.hpp"
#include "support/fatal.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"
#include "tests/rig/fake_host.hpp"
#include "tests/rig/sqlite_oracle.hpp"

namespace agent::jobs::install {
namespace install_job_test {
namespace {

namespace fs = std::filesystem;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErr;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the path unchanged so the call can sit inside an open call. SQLite creates a missing
// database file but not its folder, so the folder has to exist first; one that is already there is
// no error.
fs::path in_new_folder(const fs::path& path) {
    fs::create_directories(path.parent_path());
    return path;
}

// A database opened through the agent's own open helper, whose handle stays open as long as the
// object lives. The copy and removal cases therefore meet a file that is still in use.
struct AgentDatabase {
    agent::db::Database db;
    explicit AgentDatabase(const fs::path& path) : db(dbtest::open_ok(in_new_folder(path))) {
        // Revision 7 is the marker the cases look for: it is stored in the State row's JSON as
        // "configFileRevision":7, so finding that text in a copy shows that the row came along.
        auto saved = agent_types::db::client::update_state(
            db.handle(), [](agent_types::db::state::State& s) { s.config_file_revision = 7; });
        EXPECT_THAT(saved, IsOk());
    }
};

// A small database with a State row, for the cases where the agent's own
// schema plays no part.
void small_database(const fs::path& path) {
    // The connection is local, so no handle outlives this function, unlike AgentDatabase. The
    // ASSERT macros return from the current function only, which is why it is void; after a
    // failure here the calling test goes on.
    auto c = agent_types::db::Connection::open(in_new_folder(path));
    ASSERT_THAT(c, IsOk());
    // The row uses the same JSON field and value that AgentDatabase saves, so both kinds of source
    // can be checked with the same search text.
    ASSERT_THAT(c->execute_batch("create table state (key text primary key, data json);"
                                 "insert into state values ('_state', '{\"configFileRevision\":7}')"),
                IsOk());
}

// The temporary files left in a folder.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing. The loop is then
    // not entered and the list is empty, so callers may ask about a folder that was not created.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.starts_with(".zorv-install-")) out.push_back(name);
    }
    return out;
}


// Uses lstat, which describes the name itself: a link to a regular file gives false here, where
// stat would follow the link and give true.
bool is_regular_file_itself(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- the database copy ----------------------------------------------------

TEST(InstallDatabaseCopy, TheCopyIsTheDatabaseWithItsStateRow) {
    TempDir dir;
    // The source stays open during the copy, as it does in a running agent.
    AgentDatabase source(dir / "run/data.db");
    fs::create_directories(dir / "target");
    ASSERT_THAT(copy_database(dir / "run/data.db", dir / "target"), IsOk());
    const std::string reading = rig::sqlite_reading(dir / "target/data.db");
    EXPECT_TRUE(reading.starts_with("ok\n")) << reading;
    EXPECT_THAT(reading, HasSubstr("\"configFileRevision\":7")) << reading;
    // Equal readings on both sides cover the whole content the oracle prints, not just the marker
    // row.
    EXPECT_EQ(reading, rig::sqlite_reading(dir / "run/data.db"));
    // Neither a temporary file nor a rollback journal may remain beside the finished copy.
    EXPECT_TRUE(temp_files(dir / "target").empty());
    EXPECT_FALSE(fs::exists(dir / "target/data.db-journal"));
}

// The writer holds an exclusive transaction with an uncommitted row when the copy starts. A copy
// that gave up on the lock would fail the IsOk check, and one that took the state before the
// commit would lack the "held" row.
TEST(InstallDatabaseCopy, ACopyMeetingAWriterWaitsForItAndTakesItsCommit) {
    TempDir dir;
    AgentDatabase source(dir / "run/data.db");
    fs::create_directories(dir / "target");
    dbtest::Raw writer(dir / "run/data.db");
    // exec returns an error text, so the empty string means success. The insert belongs to the
    // open transaction and becomes visible to other connections only at the COMMIT.
    ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE; insert into state (key, data) values ('held', '\"by the writer\"')"), "");
    // The commit needs a second thread because copy_database blocks this one while it waits. The
    // 400 ms leave the copy time to run into the lock first.
    std::thread commit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(writer.exec("COMMIT"), "");
    });
    const auto copied = copy_database(dir / "run/data.db", dir / "target");
    // Joined before the ASSERT below: a failed ASSERT returns at once, and destroying a
    // std::thread that is still joinable ends the whole test program.
    commit.join();
    ASSERT_THAT(copied, IsOk());
    const std::string reading = rig::sqlite_reading(dir / "target/data.db");
    EXPECT_TRUE(reading.starts_with("ok\n")) << reading;
    EXPECT_THAT(reading, HasSubstr("held \"by the writer\"")) << reading;
}

TEST(InstallDatabaseCopy, WhatIsAtTheTargetIsReplacedNeverFollowed) {
    // plant puts something at target/data.db before the copy. error is a part of the expected
    // message and counts only where copies is false.
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> plant;
        bool copies;
        std::string error;
    };
    // A file or a link at the target name gives way to the copy, while a directory there makes the
    // copy fail with EISDIR, number 21 on Linux, and keeps its content.
    const std::vector<Case> cases = {
        {"nothing", [](const TempDir&) {}, true, ""},
        {"an older copy", [](const TempDir& d) { d.write("target/data.db", "an older copy"); }, true, ""},
        {"a link to a sentinel",
         [](const TempDir& d) { fs::create_symlink(d.write("sentinel", "keep me"), d / "target/data.db"); }, true, ""},
        {"a directory", [](const TempDir& d) { d.write("target/data.db/inside", "keep me"); }, false,
         "target/data.db: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        small_database(dir / "run/data.db");
        fs::create_directories(dir / "target");
        c.plant(dir);
        const auto copied = copy_database(dir / "run/data.db", dir / "target");
        if (c.copies) {
            ASSERT_THAT(copied, IsOk());
            // Checked on the name itself, so a copy written through the planted link would fail
            // here even though the data could be read by that path.
            EXPECT_TRUE(is_regular_file_itself(dir / "target/data.db"));
            const std::string reading = rig::sqlite_reading(dir / "target/data.db");
            EXPECT_TRUE(reading.starts_with("ok\n")) << reading;
            EXPECT_THAT(reading, HasSubstr("\"configFileRevision\":7")) << reading;
        } else {
            ASSERT_THAT(copied, IsErr());
            EXPECT_THAT(copied.error().display(), HasSubstr(c.error));
            EXPECT_EQ(slurp(dir / "target/data.db/inside"), "keep me");
        }
        // Only the link case creates the sentinel. Its unchanged text shows that the link was
        // replaced and its target not written.
        if (fs::exists(dir / "sentinel")) {
            EXPECT_EQ(slurp(dir / "sentinel"), "keep me");
        }
        // Holds for the failed copy too: the directory case must also clear away its temporary
        // file.
        EXPECT_TRUE(temp_files(dir / "target").empty());
    }
}

TEST(InstallDatabaseCopy, RefusedCopiesLeaveNothingBehind) {
    struct Case {
        std::string name;
        fs::path database;  // relative to the case's folder
        fs::path target;
        std::string error;
    };
    // For std::filesystem the last name of "run/.." is ".." and that of "run/data.db/" is empty;
    // neither counts as a file name here. The third and fourth rows both end at run/data.db, and
    // the fourth differs in spelling, so comparing path texts would miss it.
    const std::vector<Case> cases = {
        {"no file name", "run/..", "target", "has no file name"},
        {"a trailing slash", "run/data.db/", "target", "has no file name"},
        {"the target is the database", "run/data.db", "run", "is already at the install location"},
        {"the same file by another path", "run/../run/data.db", "run", "is already at the install location"},
        {"the database a link to a sentinel", "run/link.db", "target", "unable to open database file"},
        {"the target folder a link", "run/data.db", "target-link", "target-link: Not a directory (os error 20)"},
        {"a missing database", "run/missing.db", "target", "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each case gets the complete layout and differs only in the two paths it passes. The
        // sentinel is a valid database, so the refusal of run/link.db comes from the link and not
        // from what it leads to.
        small_database(dir / "run/data.db");
        small_database(dir / "sentinel.db");
        fs::create_symlink(dir / "sentinel.db", dir / "run/link.db");
        fs::create_directories(dir / "target");
        // The link leads to a real, usable folder, yet it must be refused as ENOTDIR, number 20 on
        // Linux: the target itself has to be a directory.
        fs::create_symlink(dir / "target", dir / "target-link");
        // Whole files are compared byte for byte, so even a change that left the rows as they were
        // would show.
        const std::string before = slurp(dir / "run/data.db");
        const std::string sentinel_before = slurp(dir / "sentinel.db");

        const auto copied = copy_database(dir / c.database, dir / c.target);
        ASSERT_THAT(copied, IsErr());
        EXPECT_THAT(copied.error().display(), HasSubstr(c.error));
        EXPECT_EQ(slurp(dir / "run/data.db"), before);
        EXPECT_EQ(slurp(dir / "sentinel.db"), sentinel_before);
        // An empty folder rules out a partial data.db as well as temporary files, and covers
        // target-link too, since that leads here. The run folder has files of its own, so there
        // only temporary names are looked for.
        EXPECT_TRUE(fs::is_empty(dir / "target"));
        EXPECT_TRUE(temp_files(dir / "run").empty());
    }
}

TEST(InstallDatabaseCopy, OnlyARootOwnedFolderClosedToOthersTakesTheCopy) {
    // Only root can give a folder to another user, and the folders made below are owned by root
    // only when root runs the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folder must be owned by root";
    TempDir dir;
    // create_directories applies the umask, so the chmod after it sets the exact mode whatever the
    // umask of the test run is.
    fs::create_directories(dir / "good");
    ::chmod((dir / "good").c_str(), 0755);
    // Mode 0775 differs from the accepted 0755 by the group's write bit alone, and that one bit
    // must be enough for a refusal.
    fs::create_directories(dir / "lax");
    ::chmod((dir / "lax").c_str(), 0775);
    fs::create_directories(dir / "foreign");
    // chown takes a bare number, so no account with this id has to exist; what matters is that the
    // owner is not root.
    ASSERT_EQ(::chown((dir / "foreign").c_str(), 65534, 65534), 0);
    // Leads to the folder that passes, so its refusal shows that the check looks at the link and
    // not through it.
    fs::create_symlink(dir / "good", dir / "link");
    dir.write("file", "x");
    EXPECT_THAT(check_database_folder(dir / "good"), IsOk());
    for (const char* name : {"lax", "foreign", "link", "file"}) {
        EXPECT_THAT(check_database_folder(dir / name),
                    IsErrWith(HasSubstr("is not a directory owned by root and closed to writes by group and others")))
            << name;
    }
    // A missing folder gives the system's own error instead of the ownership message, which keeps
    // the two situations apart in a log.
    EXPECT_THAT(check_database_folder(dir / "missing"), IsErrWith(HasSubstr("No such file or directory")));
}

// ---- the removal of the run's files ---------------------------------------

TEST(InstallCleanUp, TheDatabaseFilesAreUnlinkedLinksNeverFollowedDirectoriesKept) {
    TempDir dir;
    // The last two names only resemble the database's files. They must survive, which shows that
    // the removal goes by exact names and not by a shared beginning.
    for (const char* f : {"run/data.db-journal", "run/data.db-shm", "run/data.db.bak", "run/other.db"})
        dir.write(f, "x");
    const fs::path sentinel = dir.write("sentinel", "keep me");
    fs::create_symlink(sentinel, dir / "run/data.db");
    // The file inside makes data.db-wal a directory, at a name where the removal expects a file.
    dir.write("run/data.db-wal/inside", "keep me");
    CaptureLog log;
    remove_database_files(dir / "run/data.db");
    // symlink_status does not follow links. Plain exists on a link whose target is gone would
    // report false although the link itself was still there.
    for (const char* gone : {"run/data.db", "run/data.db-journal", "run/data.db-shm"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
    EXPECT_EQ(slurp(sentinel), "keep me");
    EXPECT_EQ(slurp(dir / "run/data.db-wal/inside"), "keep me");
    EXPECT_TRUE(fs::exists(dir / "run/data.db.bak"));
    EXPECT_TRUE(fs::exists(dir / "run/other.db"));
    EXPECT_TRUE(log.contains(Level::Warn, "Not removing " + (dir / "run/data.db-wal").string() + ": it is a directory"));
}

// The folders on the way are resolved, but the last name is judged where it stands. That fits a
// removal, since unlinking a link takes away the link and leaves its target alone.
TEST(InstallCleanUp, LiesInsideJudgesCanonicalPathsWithTheLastNameWhereItStands) {
    TempDir dir;
    fs::create_directories(dir / "opt/agent/logs");
    fs::create_directories(dir / "opt/agent2");
    fs::create_directories(dir / "run");
    // Two links into the installation with opposite answers: run/into is a folder on the way, so
    // run/into/data.db lies inside; run/data.db is itself the last name, so it lies in run,
    // outside.
    fs::create_symlink(dir / "opt/agent", dir / "run/into");
    fs::create_symlink(dir / "opt/agent/data.db", dir / "run/data.db");
    const fs::path install = dir / "opt/agent";
    struct Case {
        fs::path path;
        bool inside;
    };
    // The directory counts as inside itself, with or without a trailing slash, and the last name
    // need not exist, as agent.exe shows. opt/agent2 begins with the text "opt/agent" but is a
    // different folder, so a plain comparison of prefixes would judge it wrongly.
    const std::vector<Case> cases = {
        {dir / "opt/agent", true},
        {dir / "opt/agent/", true},
        {dir / "opt/agent/logs/", true},
        {dir / "opt/agent/agent.exe", true},
        {dir / "opt/agent/../agent/data.db", true},
        {dir / "run/into/data.db", true},   // a folder on the way that leads inside
        {dir / "run/data.db", false},       // a link that stands outside
        {dir / "opt/agent2/data.db", false},
        {dir / "opt", false},
        {dir / "run/logs/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lies_inside(c.path, install), c.inside) << c.path;
    // With no installation directory there is nothing to lie inside, so the answer is false even
    // though the path itself is well formed.
    EXPECT_FALSE(lies_inside(dir / "opt/agent/data.db", dir / "missing"));
}

// The seams of the process's own executable, and a quick exit that throws.
class OwnExecutable {
public:
    // Overrides both the path and the identity by device and inode, so the planted file passes for
    // the running program. The file must exist already, because its identity is read here.
    explicit OwnExecutable(const fs::path& exe) {
        struct stat st {};
        EXPECT_EQ(::stat(exe.c_str(), &st), 0);
        config::override_current_exe(exe);
        config::override_running_image(config::FileIdentity{.device = st.st_dev, .inode = st.st_ino});
    }
    // The overrides belong to the whole process, so they are taken back for the next test. Two
    // overlapping objects would disturb each other: the first one destroyed clears the settings of
    // both.
    ~OwnExecutable() {
        config::override_current_exe(std::nullopt);
        config::override_running_image(std::nullopt);
    }
    // A copy would clear the overrides when it was destroyed, while the original still relied on
    // them.
    OwnExecutable(const OwnExecutable&) = delete;
    OwnExecutable& operator=(const OwnExecutable&) = delete;
};

TEST(InstallCleanUp, OnlyTheAgentsLogsLeaveAForeignLogDirectoryAndItStays) {
    TempDir dir;
    // The literal is split because E is a hexadecimal digit: written as one piece, the escape
    // would read on as \x7fE instead of ending after the byte 7f.
    const fs::path exe = dir.write("run/agent.exe", "\x7f" "ELF copy");
    OwnExecutable own(exe);
    // Besides the agent's logs, the foreign directory holds another program's log and a subfolder
    // containing a file with an agent log name.
    for (const char* f : {"var/log/agent-2026-12-13.log", "var/log/agent-2026-12-14.log", "var/log/syslog",
                          "var/log/sub/agent-2026-12-13.log", "run/data.db", "run/logs/agent-2026-12-13.log"})
        dir.write(f, "x");
    config::AgentConfig config;
    config.options.log_dir = dir / "var/log/";
    CaptureLog log;
    // The installation directory does not exist in this case, so no path can count as inside it
    // and the run's files are all open to removal.
    clean_up(config, dir / "opt/quelnor/agent");
    EXPECT_FALSE(fs::exists(dir / "var/log/agent-2026-12-13.log"));
    EXPECT_FALSE(fs::exists(dir / "var/log/agent-2026-12-14.log"));
    EXPECT_TRUE(fs::exists(dir / "var/log/syslog"));
    // The name would match, but it lies one level down: the removal in a foreign directory does
    // not descend into subfolders.
    EXPECT_TRUE(fs::exists(dir / "var/log/sub/agent-2026-12-13.log"));
    // The run's own database, executable and logs beside it.
    EXPECT_FALSE(fs::exists(dir / "run/data.db"));
    // The logs folder beside the executable goes as a whole once its only file is removed, while
    // the folder that held the run stays.
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(dir / "run/logs"));
    EXPECT_TRUE(fs::exists(dir / "run"));
}

TEST(InstallCleanUp, NothingInsideTheInstallationDirectoryIsRemoved) {
    struct Case {
        std::string name;
        bool log_dir_outside;
    };
    for (const Case& c : {Case{"every file inside", false}, Case{"the log directory outside", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path install = dir / "opt/quelnor/agent";
        const fs::path exe = dir.write("opt/quelnor/agent/agent.exe", "\x7f" "ELF service");
        for (const char* f : {"opt/quelnor/agent/data.db", "opt/quelnor/agent/data.db-wal",
                              "opt/quelnor/agent/logs/agent-2026-12-13.log", "var/log/agent-2026-12-13.log"})
            dir.write(f, "x");
        // Here the running program is the installed one, as when the service itself carries out
        // the job; cleaning up as after a temporary run would delete the installation.
        OwnExecutable own(exe);
        config::AgentConfig config;
        if (c.log_dir_outside) config.options.log_dir = dir / "var/log/";
        CaptureLog log;
        clean_up(config, install);
        for (const char* f : {"opt/quelnor/agent/agent.exe", "opt/quelnor/agent/data.db",
                              "opt/quelnor/agent/data.db-wal", "opt/quelnor/agent/logs/agent-2026-12-13.log"})
            EXPECT_TRUE(fs::exists(dir / f)) << f;
        // With log_dir_outside false the configuration does not name var/log, so the file there
        // stays. With true the directory is the agent's configured one and lies outside the
        // installation, so its log is removed even while the files inside are kept.
        EXPECT_EQ(fs::exists(dir / "var/log/agent-2026-12-13.log"), !c.log_dir_outside);
        EXPECT_TRUE(log.contains(Level::Warn, "Not removing " + exe.string() +
                                                  ": it lies inside the installation directory " + install.string()));
    }
}

// ---- the whole job --------------------------------------------------------

struct QuickExit {
    // Thrown by the hook in run_job where the process would end, to carry the exit status back to
    // the test.
    int status;
};

// A temporary run beside a host root with fake init-system commands: its
// executable, its database (open, as the running agent keeps it) and its
// logs in a folder of their own.
struct TemporaryRun {
    // The order of the members matters: each initializer uses those above it, as exe is written
    // into dir and own reads the identity of exe. Destruction runs the other way, so the database
    // and the overrides go before the folders do.
    rig::FakeHost host;
    TempDir dir;
    fs::path exe = dir.write("copy/agent.exe", "\x7f" "ELF temporary run");
    OwnExecutable own{exe};
    std::unique_ptr<AgentDatabase> database = std::make_unique<AgentDatabase>(dir / "copy/data.db");
    // Where /opt/quelnor/agent lies under the fake host's root. The job puts the executable and
    // configuration here and the database one level down, in a folder named agent.
    fs::path installed = host.path("/opt/quelnor/agent");

    TemporaryRun() {
        host.init_systems({"systemctl"});
        host.all_commands();
        // One file with an agent log name and one without, to show that the removal of logs
        // chooses by name in the run's own folder too.
        dir.write("copy/logs/agent-2026-12-13.log", "log");
        dir.write("copy/logs/keep.txt", "not the agent's");
    }

    config::AgentConfig config(const std::optional<std::string>& url) const {
        config::AgentConfig c = api::test_util::config_for(url);
        // Marks the run as a temporary one; the install job still does its work with this option
        // set.
        c.options.no_install = true;
        return c;
    }

    // Runs the job to its end; the exit status, absent when it returned.
    std::optional<int> run_job(const config::AgentConfig& config, std::optional<std::string> url) {
        flow::SharedApi api(api::test_util::make_client(api::test_util::config_for(std::move(url))));
        // Code that asks for a quick exit does not expect to go on, so the hook leaves by an
        // exception, which unwinds run and lets the test look at the result.
        support::set_quick_exit_hook([](int status) { throw QuickExit{status}; });
        std::optional<int> status;
        ::testing::internal::CaptureStdout();
        // When the exit is thrown, the IsOk check is not evaluated and the status comes from the
        // handler. When run returns, the status stays empty, so a test that compares it with 0
        // fails.
        try {
            EXPECT_THAT(run(InstallJob{.id = "i1"}, config, api, host.root()), IsOk());
        } catch (const QuickExit& exit) {
            status = exit.status;
        }
        ::testing::internal::GetCapturedStdout();
        // An empty hook takes the throwing one out again, so that a later quick exit does not
        // throw a QuickExit that nobody catches.
        support::set_quick_exit_hook({});
        return status;
    }

    // The run's own files that are still there.
    std::vector<std::string> own_files_left() const {
        std::vector<std::string> out;
        // Looks at the names themselves, so a dangling link left at one of them would still count
        // as a remaining file.
        for (const char* f : {"copy/agent.exe", "copy/data.db", "copy/logs/agent-2026-12-13.log"})
            if (fs::exists(fs::symlink_status(dir / f))) out.push_back(f);
        return out;
    }
};

// The server's requests as "target job body".
std::vector<std::string> reports(const rig::Server& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        std::string job;
        // Header names are case-insensitive in HTTP, so the name is lowered before the comparison.
        // Without such a header the job part stays empty and the line has two spaces in a row.
        for (const auto& h : r["headers"])
            if (support::to_lower(h[0].get<std::string>()) == "job") job = h[1];
        out.push_back(r["target"].get<std::string>() + " " + job + " " + api::test_util::body_of(r));
    }
    return out;
}

// Keeps only the records of the install module, so that messages from other parts do not upset the
// exact counts and lists in the cases below.
std::vector<std::string> lines_at(const CaptureLog& log, Level level) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level && r.target == "agent::jobs::install") out.push_back(r.message);
    return out;
}

TEST(InstallJob, ATemporaryRunInstallsHandsOverItsDatabaseReportsAndRemovesItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the installation directory must be owned by root";
    TemporaryRun t;
    rig::Server server;
    CaptureLog log;
    const auto status = t.run_job(t.config(server.url("")), server.url(""));
    EXPECT_EQ(status, 0);
    // ElementsAre compares the whole list, so a second report or an additional failure report
    // would fail here as well.
    EXPECT_THAT(reports(server), ElementsAre(R"(/api/agents/completejob i1 {"message":"job complete"})"));
    // The order is part of the check: systemd has to reread its unit files before it can enable
    // and start a newly written unit.
    EXPECT_EQ(t.host.commands(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable ZORVAgent",
                                                           "systemctl start ZORVAgent"}));
    const std::string copy = rig::sqlite_reading(t.installed / "agent/data.db");
    EXPECT_TRUE(copy.starts_with("ok\n")) << copy;
    EXPECT_THAT(copy, HasSubstr("\"configFileRevision\":7"));
    EXPECT_TRUE(fs::exists(t.installed / "agent.exe"));
    EXPECT_TRUE(fs::exists(t.installed / "config.toml"));
    // The test's own handle still has the database open at this point. Linux removes the name
    // anyway and keeps the data until the last handle closes.
    EXPECT_TRUE(t.own_files_left().empty()) << ::testing::PrintToString(t.own_files_left());
    EXPECT_EQ(slurp(t.dir / "copy/logs/keep.txt"), "not the agent's");
    EXPECT_THAT(lines_at(log, Level::Info), ElementsAre("Installing DIZ Oruzi"));
    EXPECT_TRUE(lines_at(log, Level::Warn).empty()) << ::testing::PrintToString(lines_at(log, Level::Warn));
    EXPECT_TRUE(lines_at(log, Level::Error).empty());
}

TEST(InstallJob, FailuresAreReportedOrLoggedAndTheRunStillRemovesItselfAndEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the installation directory must be owned by root";
    // arrange spoils one thing before the job starts, and copied tells whether the database is
    // expected in the installation afterwards. In each case the job must still end with status 0
    // and leave none of the run's own files.
    struct Case {
        std::string name;
        std::function<void(TemporaryRun&)> arrange;
        bool drop_reports;
        std::optional<std::vector<std::string>> requests;  // absent: not compared
        std::vector<std::string> warnings;                 // the start of each, in order
        std::vector<std::string> errors;
        bool copied;
    };
    // The message names the path without the temporary root prefix. The same text is expected in
    // the failure report and in both warnings of the case that refuses the whole directory.
    const std::string refused = "Invalid install directory: /opt/quelnor/agent";
    // The steps fail independently. Without an init system the installation is reported as failed,
    // yet the database is copied. With a bad agent folder only the copy fails, so the job is still
    // reported complete and a warning is logged.
    const std::vector<Case> cases = {
        {"no init system",
         [](TemporaryRun& t) { t.host.init_systems({}); },
         false,
         std::vector<std::string>{
             R"(/api/agents/failjob i1 {"message":"Installation error: Unsupported init system: Unknown"})"},
         {},
         {},
         true},
        {"an installation directory open to others",
         [](TemporaryRun& t) {
             // Open at the top level, so the installation and the copy are both refused; the next
             // case opens only the agent folder below it.
             fs::create_directories(t.installed);
             ::chmod(t.installed.c_str(), 0777);
         },
         false,
         std::vector<std::string>{R"(/api/agents/failjob i1 {"message":"Installation error: )" + refused + R"("})"},
         {"Unable to create installation directory: " + refused,
          "Unable to copy database file to install location: " + refused},
         {},
         false},
        {"an agent folder open to others",
         [](TemporaryRun& t) {
             fs::create_directories(t.installed / "agent");
             ::chmod((t.installed / "agent").c_str(), 0777);
         },
         false,
         std::vector<std::string>{R"(/api/agents/completejob i1 {"message":"job complete"})"},
         {"Unable to copy database file to install location: "},
         {},
         false},
        {"an agent folder that is a link",
         [](TemporaryRun& t) {
             fs::create_directories(t.installed);
             // The link's target lies outside the installation and is checked at the end: it must
             // still be empty, so nothing was written through the link.
             fs::create_directories(t.dir / "elsewhere");
             fs::create_symlink(t.dir / "elsewhere", t.installed / "agent");
         },
         false,
         std::vector<std::string>{R"(/api/agents/completejob i1 {"message":"job complete"})"},
         {"Unable to copy database file to install location: "},
         {},
         false},
        {"a report without reply",
         [](TemporaryRun&) {},
         true,
         std::nullopt,
         {},
         {"Unable to perform installation: Unable to complete API job: "},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryRun t;
        c.arrange(t);
        nlohmann::json script = nlohmann::json::array();
        if (c.drop_reports) {
            // Both report paths are dropped, so whichever outcome the job reports, it gets no
            // reply and the error has to show up in the log.
            for (const char* path : {"/api/agents/completejob", "/api/agents/failjob"})
                script.push_back({{"path", path}, {"action", "drop"}});
        }
        rig::Server server({.script = script});
        CaptureLog log;
        EXPECT_EQ(t.run_job(t.config(server.url("")), server.url("")), 0);
        if (c.requests) {
            EXPECT_EQ(reports(server), *c.requests);
        }
        const auto warnings = lines_at(log, Level::Warn);
        // The counts are compared with ASSERT because the loop indexes both lists together; with
        // unequal lengths it could read past the end of the expected one.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_THAT(warnings[i], ::testing::StartsWith(c.warnings[i]));
        // The folder that is not the agent's own is named.
        if (c.name.starts_with("an agent folder")) {
            // Only the end is compared, since the path in the message starts with the temporary
            // root, which differs from run to run.
            EXPECT_THAT(warnings.at(0), ::testing::EndsWith("/opt/quelnor/agent/agent is not a directory owned by root "
                                                            "and closed to writes by group and others"));
        }
        const auto errors = lines_at(log, Level::Error);
        ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
        for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], ::testing::StartsWith(c.errors[i]));
        EXPECT_EQ(fs::exists(t.installed / "agent/data.db"), c.copied);
        if (fs::exists(t.dir / "elsewhere")) {
            EXPECT_TRUE(fs::is_empty(t.dir / "elsewhere"));
        }
        EXPECT_TRUE(t.own_files_left().empty()) << ::testing::PrintToString(t.own_files_left());
        // Some cases leave no agent folder at all; the list is then empty and the check holds.
        EXPECT_TRUE(temp_files(t.installed / "agent").empty());
    }
}

}  // namespace
}  // namespace install_job_test
}  // namespace agent::jobs::install
