// Opening the local database: new files, refused paths, locked and damaged
// files, and the State row's recovery.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;

namespace {

// Compared as text, so key order and the difference between 0 and null matter. A change to how the
// state is written has to be repeated here.
constexpr const char* NEW_STATE =
    "{\"lastRtsProcessId\":0,\"lastRtsMemscanId\":0,\"schemaVersion\":8,\"lastVacuum\":null,\"configFileRevision\":null}";

// Keeps the order in which the messages were logged, which lets tests compare whole sequences.
std::vector<std::string> messages(const CaptureLog& log, Level level) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.level == level) out.push_back(r.message);
    }
    return out;
}

std::string read_all(const std::filesystem::path& p) { return support::testing::slurp(p); }

// Runs `body` in a child process as uid/gid 65534; the child's exit code is
// body's result.
int run_as_nobody(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. Both calls need root; without it the child ends with 90, which no test body here
        // uses.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        // _exit skips destructors and exit handlers, so the child neither removes the parent's
        // TempDir nor finishes the test program a second time. A failed gtest check in the child
        // would not reach the parent, so bodies report through numbers.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 100 plus the signal number, for example 111 for SIGSEGV
    // (11), which keeps it apart from the small codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(DbOpen, NewFileIsCreatedPrivateAndMigrated) {
    TempDir dir;
    CaptureLog log;
    auto path = dir / "data.db";
    {
        // The inner block closes the store, so the checks below look at a file that nobody holds
        // open.
        auto db = open_ok(path);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto info = messages(log, Level::Info);
    // A new file counts as version 0, so the scripts 1 to 8 must run in order, one message each.
    std::vector<std::string> expected{"Detected schema version 0, there are 8 updates to apply"};
    for (int i = 1; i <= 8; ++i) expected.push_back("Updating db to version " + std::to_string(i));
    EXPECT_EQ(info, expected);
    EXPECT_TRUE(log.contains(Level::Debug, "Could not get initial state, initializing database"));
    EXPECT_THAT(messages(log, Level::Error), testing::IsEmpty());
    EXPECT_EQ(state_data(path), NEW_STATE);
    // The empty-file test compares with the same golden text, so both ways of starting must end in
    // one schema. A new migration changes that file, NEW_STATE and the version numbers in these
    // tests.
    EXPECT_EQ(schema_text(path), golden("schema_after_migration.txt"));
}

TEST(DbOpen, EmptyFileIsANewDatabaseAndKeepsItsMode) {
    TempDir dir;
    // SQLite takes a file of zero bytes as an empty database. The unusual mode 0640 shows that the
    // private 0600 is only set on files the opening creates.
    auto path = dir.write("data.db", "", 0640);
    { auto db = open_ok(path); }
    EXPECT_EQ(state_data(path), NEW_STATE);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(schema_text(path), golden("schema_after_migration.txt"));
}

TEST(DbOpen, FromTheAgentConfigurationWithRelativePaths) {
    TempDir dir;
    auto cwd = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT returns at once and would leave later tests in a
    // directory that TempDir removes.
    std::filesystem::current_path(dir.path());
    agent::config::AgentConfig config;
    config.options.database_name = "rel.db";
    config.options.log_dir = "mylogs/";
    auto db = agent::db::open_database(config);
    std::filesystem::current_path(cwd);
    ASSERT_THAT(db, IsOk());
    EXPECT_EQ(state_data(dir / "rel.db"), NEW_STATE);
    // The metrics keep the paths resolved at opening.
    EXPECT_EQ(db->metrics.config().database_path, dir / "rel.db");
    EXPECT_EQ(db->metrics.config().log_directory, dir / "mylogs/");
}

TEST(DbOpen, SqliteCliReadsTheStateRow) {
    TempDir dir;
    auto path = dir / "data.db";
    { auto db = open_ok(path); }
    // Needs the sqlite3 program on the machine. It reads the file independently of the agent's own
    // code and adds the newline expected below.
    auto out = support::run_command({"sqlite3", path.string(), "select data from state"});
    ASSERT_THAT(out, IsOk());
    EXPECT_EQ(out->out, std::string(NEW_STATE) + "\n");
}

TEST(DbOpen, CurrentVersionRunsNoScriptAndSavesTheStateUnchanged) {
    TempDir dir;
    auto path = dir / "data.db";
    { auto db = open_ok(path); }
    // The revision is 2^64 - 1, which fits neither a signed 64-bit integer nor a double exactly,
    // so any detour through those types would show in the saved text.
    Raw(path).exec("update state set data = '{\"schemaVersion\":8,\"configFileRevision\":18446744073709551615}'");
    CaptureLog log;
    { auto db = open_ok(path); }
    EXPECT_EQ(messages(log, Level::Info), std::vector<std::string>{"Detected schema version 8"});
    // The row is written again even though no script ran: the three keys left out above come back
    // as null, in the fixed order.
    EXPECT_EQ(state_data(path),
              "{\"lastRtsProcessId\":null,\"lastRtsMemscanId\":null,\"schemaVersion\":8,\"lastVacuum\":null,"
              "\"configFileRevision\":18446744073709551615}");
}

TEST(DbOpen, SchemaVersionOutOfRange) {
    struct Case {
        int version;
        std::vector<std::string> warn;
        std::size_t updates;
        int saved;
    };
    // Below the range, -3 gives a warning and all 8 updates, and the version is saved as 8. Above
    // it, 99 runs nothing, gives no warning and stays 99.
    for (const Case& c : {Case{-3, {"Invalid schema version -3, applying all updates"}, 8, 8}, Case{99, {}, 0, 99}}) {
        SCOPED_TRACE(c.version);
        TempDir dir;
        auto path = dir / "data.db";
        { auto db = open_ok(path); }
        // Only the number is changed; the tables are already those of version 8. For -3 the
        // scripts therefore run over an existing schema, so each of them must tolerate its changes
        // being there already.
        Raw(path).exec("update state set data = '{\"schemaVersion\":" + std::to_string(c.version) + "}'");
        CaptureLog log;
        { auto db = open_ok(path); }
        EXPECT_EQ(messages(log, Level::Warn), c.warn);
        std::size_t updates = 0;
        for (const auto& m : messages(log, Level::Info)) updates += m.starts_with("Updating db to version");
        EXPECT_EQ(updates, c.updates);
        // The comma ends the number, so an expected 8 does not also match a value such as 80.
        EXPECT_THAT(state_data(path), testing::HasSubstr("\"schemaVersion\":" + std::to_string(c.saved) + ","));
    }
}

TEST(DbOpen, RefusesFilesThatAreNoDatabaseAndLeavesThemUnchanged) {
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string random(8192, '\0');
    for (char& ch : random) ch = static_cast<char>(rng());
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;
    };
    std::vector<Case> cases{{"text", "hello, this is a text file\n", "file is not a database"},
                            {"random", random, "file is not a database"}};
    // A real database whose header is damaged.
    {
        TempDir dir;
        auto p = dir / "x.db";
        { auto db = open_ok(p); }
        std::string bytes = read_all(p);
        // The header string is 16 bytes with its closing NUL, hence the explicit length. Only the
        // format digit changes and the file keeps its size, so the refusal must come from the
        // header alone.
        bytes.replace(0, 16, "SQLite format 2\0", 16);
        cases.push_back({"damaged header", bytes, "file is not a database"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir.write("data.db", c.bytes, 0600);
        CaptureLog log;
        auto db = agent::db::open_database(options_for(path));
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().display(), "Cannot use database " + path.string() + ": " + c.reason);
        // The refusal is both returned to the caller and logged, with the same text.
        EXPECT_TRUE(log.contains(Level::Error, db.error().display()));
        EXPECT_EQ(read_all(path), c.bytes);
        EXPECT_FALSE(std::filesystem::exists(dir / "data.db-journal"));
    }
}

TEST(DbOpen, RefusesAnotherProgramsDatabase) {
    TempDir dir;
    auto path = dir / "data.db";
    // A valid SQLite file with a foreign table: the opening must notice this before it creates or
    // migrates anything, which the byte comparison and the table list below check.
    Raw(path).exec("create table customers (id integer primary key, name text); insert into customers values (1, 'a')");
    std::string before = read_all(path);
    auto db = agent::db::open_database(options_for(path));
    ASSERT_FALSE(db.has_value());
    EXPECT_THAT(db.error().display(), testing::StartsWith("Cannot use database " + path.string() + ": "));
    EXPECT_EQ(read_all(path), before);
    EXPECT_EQ(Raw(path).rows("select name from sqlite_master"), std::vector<std::string>{"customers"});
}

TEST(DbOpen, RefusesWhatIsNotARegularFileAtOnce) {
    TempDir dir;
    // Target of the symlink case. It would open under its own name, so that case fails only
    // because of the link. Configuration files differ here: load_optional follows links.
    auto good = dir / "good.db";
    { auto db = open_ok(good); }
    std::string good_bytes = read_all(good);
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> make;
    };
    // Each case makes its file only when its turn comes. Creating the device node needs root.
    std::vector<Case> cases{
        {"fifo", [&] { auto p = dir / "fifo.db"; mkfifo(p.c_str(), 0600); return p; }},
        {"directory", [&] { auto p = dir / "dir.db"; std::filesystem::create_directory(p); return p; }},
        {"device", [&] { auto p = dir / "null.db"; mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)); return p; }},
        {"symlink to a database", [&] { auto p = dir / "link.db"; std::filesystem::create_symlink(good, p); return p; }},
        {"dangling symlink", [&] { auto p = dir / "dangling.db"; std::filesystem::create_symlink(dir / "nowhere.db", p); return p; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = c.make();
        auto start = std::chrono::steady_clock::now();
        auto db = agent::db::open_database(options_for(path));
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().display(), "Cannot use database " + path.string() + ": not a regular file");
        // Opening a fifo can wait for the other end, so the refusal has to come from looking at
        // the file type first; the time limit makes a delay visible.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    // An opening that follows the link and may create files would have made an empty database at
    // the target.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.db"));
    EXPECT_EQ(read_all(good), good_bytes);

    // SQLite can read such a name as a URI with its own open options. Here it is refused and no
    // such options take effect.
    auto db = agent::db::open_database(options_for("file:data.db?mode=rwc"));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().display(), "Cannot use database file:data.db?mode=rwc: not a regular file");
}

TEST(DbOpen, NewFileInAReadOnlyDirectoryFailsAtOnce) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto sub = dir / "ro";
    std::filesystem::create_directory(sub);
    ::chmod(sub.c_str(), 0755);
    // Root is not held back by directory permissions, so the opening runs as another user. Mode
    // 0755 lets that user enter the directories but not create files in them. The codes 1 to 3
    // tell which check failed.
    int code = run_as_nobody([&] {
        auto start = std::chrono::steady_clock::now();
        auto db = agent::db::open_database(options_for(sub / "data.db"));
        if (db) return 1;
        if (db.error().display().find("Permission denied") == std::string::npos) return 2;
        // The permission error must come back directly instead of after a wait for pool
        // connections.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(sub / "data.db"));
}

TEST(DbOpen, ReadOnlyFileOpensForReadingAndWritesFail) {
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    auto path = dir / "data.db";
    { auto db = open_ok(path); }
    ::chmod(path.c_str(), 0644);
    std::string before = read_all(path);
    // The file belongs to the user running the test and has mode 0644, so the child can read but
    // not write it. The opening still succeeds, and only the attempt to save the state reports the
    // error.
    int code = run_as_nobody([&] {
        auto db = agent::db::open_database(options_for(path));
        if (!db) return 1;
        auto handle = db->handle();
        auto state = agent_types::db::client::load_state(handle);
        if (!state || state->schema_version != 8) return 2;
        auto saved = agent_types::db::client::save_state(handle, *state);
        if (saved) return 3;
        if (saved.error().display() != "attempt to write a readonly database") return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
    // Covers the opening as well as the refused save: neither may leave a change in the file.
    EXPECT_EQ(read_all(path), before);
}

TEST(DbOpen, LockedFileIsLeftAsItIsAndWorksOnceReleased) {
    TempDir dir;
    auto path = dir / "data.db";
    { auto db = open_ok(path); }
    // Version 5 leaves three updates to apply, so an opening that wrongly went ahead would show in
    // the log, the state and possibly the schema.
    Raw(path).exec("update state set data = '{\"schemaVersion\":5}'");
    std::string schema_before = schema_text(path);
    Raw holder(path);
    // The exclusive lock keeps the opening from reading the state at all. exec gives an empty text
    // on success.
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE"), "");
    CaptureLog log;
    auto options = options_for(path);
    options.pool.connection_timeout = std::chrono::seconds(1);
    auto db = agent::db::open_database(std::move(options));
    // A locked file does not fail the opening: the caller gets a store that works once the lock is
    // gone. The state may then be at an older version, as no update ran.
    ASSERT_THAT(db, IsOk());
    EXPECT_TRUE(log.contains(Level::Error, "Could not read state, database left as it is: database is locked"));
    EXPECT_THAT(messages(log, Level::Info), testing::IsEmpty());
    ASSERT_EQ(holder.exec("COMMIT"), "");
    // The text is still the short one set above. Being locked must not be treated like a damaged
    // state, which would be moved aside and replaced by a new one.
    EXPECT_EQ(state_data(path), "{\"schemaVersion\":5}");
    EXPECT_EQ(schema_text(path), schema_before);
    auto state = agent_types::db::client::load_state(db->handle());
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(state->schema_version, 5);
}

TEST(DbOpen, DamagedTablePageOpensAndReportsMalformed) {
    TempDir dir;
    auto path = dir / "data.db";
    { auto db = open_ok(path); }
    std::int64_t root = 0;
    {
        Raw raw(path);
        raw.exec("BEGIN");
        // One transaction around the inserts avoids 2000 separate commits. That many rows spread
        // the table over several pages, so its root page holds only links to other pages.
        for (int i = 0; i < 2000; ++i)
            raw.exec("insert into process (timestamp, pid, sha256) values (datetime('now'), " + std::to_string(i) +
                     ", 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa')");
        raw.exec("COMMIT");
        root = std::stoll(raw.one("select rootpage from sqlite_master where name = 'process'"));
    }
    // Overwrite the table's root page (an interior page with so many rows).
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        // Pages count from 1, so page 5 starts at byte 4 * 4096 = 16384. This relies on a page
        // size of 4096; with another size the junk would hit a different place.
        f.seekp((root - 1) * 4096);
        std::string junk(4096, '\xA5');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto db = agent::db::open_database(options_for(path));
    // Opening reads the state but not the rows of process, so the damage shows only when that
    // table is used.
    ASSERT_THAT(db, IsOk());
    auto conn = agent_types::db::client::get_connection(db->handle());
    ASSERT_THAT(conn, IsOk());
    // The sum needs a value from each row, whereas a plain count(*) may be answered from an index
    // without reaching the damaged page.
    auto count = (*conn)->query_int64("select sum(length(timestamp)) from process");
    ASSERT_FALSE(count.has_value());
    EXPECT_EQ(count.error().display(), "database disk image is malformed");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(state_data(path), NEW_STATE);
}

TEST(DbOpen, UnreadableStateIsKeptBesideAndReplaced) {
    // data_sql is pasted into the update as it stands, so texts bring their own quotes, while NULL
    // and 42 are stored as other column types. An empty error means that only the start of the
    // message is checked.
    struct Case {
        std::string name;
        std::string data_sql;  // SQL value for the data column
        std::string error;
    };
    std::vector<Case> cases{
        {"not JSON", "'{not json'", ""},
        {"missing schemaVersion", "'{\"lastRtsProcessId\":1}'", "missing field `schemaVersion`"},
        {"wrong type", "'{\"schemaVersion\":\"8\"}'", "invalid type: string \"8\", expected i64"},
        {"duplicate key", "'{\"schemaVersion\":8,\"schemaVersion\":8}'", "duplicate field `schemaVersion`"},
        {"short array", "'[1,2,3,8,null]'", "invalid length 5, expected struct State with 6 elements"},
        {"long array", "'[1,2,3,8,null,null,7]'", "invalid length 7, expected struct State with 6 elements"},
        {"NULL", "NULL", "Invalid column type Null at index: 0, name: data"},
        {"number", "42", "Invalid column type Integer at index: 0, name: data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "data.db";
        { auto db = open_ok(path); }
        Raw(path).exec("update state set data = " + c.data_sql);
        // Read before the second opening, which replaces the row. quote() keeps the type visible,
        // so the number 42 differs from the text '42' and NULL from an empty text, and the copy
        // must match in type as well as content.
        std::string stored = Raw(path).one("select quote(data) from state where key = '_state'");
        CaptureLog log;
        { auto db = open_ok(path); }
        auto errors = messages(log, Level::Error);
        ASSERT_FALSE(errors.empty());
        EXPECT_THAT(errors.front(), testing::StartsWith("The stored state cannot be read, kept as _state.unreadable: "));
        if (!c.error.empty()) {
            EXPECT_THAT(errors.front(), testing::EndsWith(": " + c.error));
        }
        EXPECT_EQ(Raw(path).one("select quote(data) from state where key = '_state.unreadable'"), stored);
        // Nothing is carried over from the unreadable row: the new state equals that of a new
        // file, and the old content is found only under _state.unreadable.
        EXPECT_EQ(state_data(path), NEW_STATE);
    }
}

TEST(DbOpen, PoolThatCannotFillMakesTheStoreUnusable) {
    TempDir dir;
    auto options = options_for(dir / "data.db");
    options.pool.connection_timeout = std::chrono::milliseconds(300);
    // Replaces the way the pool opens connections, so each attempt fails without needing a broken
    // file. The 300 ms timeout limits how long the pool waits.
    options.pool.open = [](const std::filesystem::path&) -> std::expected<agent_types::db::Connection, agent_types::db::SqliteError> {
        return std::unexpected(agent_types::db::SqliteError::from_code(14, "unable to open database file"));
    };
    auto db = agent::db::open_database(std::move(options));
    ASSERT_FALSE(db.has_value());
    // The pointer is null when the error is of another kind, so this check has to stop the test
    // before the next line uses it.
    ASSERT_NE(db.error().unusable_database(), nullptr);
    // The reason joins the pool's timeout with the error from opening a connection; the timeout
    // alone would hide why no connection came.
    EXPECT_EQ(db.error().unusable_database()->reason, "timed out waiting for connection: unable to open database file");
    EXPECT_EQ(db.error().kind(), agent::db::DbError::Kind::Unusable);
    EXPECT_EQ(db.error().debug(), "Unusable { path: \"" + (dir / "data.db").string() +
                                      "\", reason: \"timed out waiting for connection: unable to open database file\" }");
    // The SQLite error is already part of the reason text and is not offered again as a separate
    // cause.
    EXPECT_FALSE(db.error().source().has_value());
}
