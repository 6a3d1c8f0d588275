// Saving survey results on a real store: the differential filter, the rows
// it hands back, and their batched writes (statement texts as SQLite ran
// them, bound values as stored, failures of rows, transactions and commits).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/survey/save_to_db.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

namespace save_to_db_testing {

using agent::survey::SurveyContext;
using agent::survey::save_to_db::PendingRows;
using agent::survey::save_to_db::SavedResults;
using agent_types::survey::SurveyItemKind;
using support::UtcTime;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
namespace items = agent_types::survey;
namespace save = agent::survey::save_to_db;

// Bound as "2022-01-03 17:55:10.250+00:00".
const UtcTime kStarted = UtcTime::from_unix(1641232510, 250000000);
// The fractional part has three digits and the offset is written out. The checks compare starttime
// as text, so any other rendering of the same instant would not match a stored row.
const std::string kStartedText = "2022-01-03 17:55:10.250+00:00";
// Sixty-four characters is the length of a SHA-256 digest in hex. Items share this one value
// unless a test passes another, so their keys differ only by path, pid, start time or kind.
const std::string kSha(64, 'a');
// The byte 0xff never occurs in valid UTF-8, so this path exists on the item but cannot be bound
// as text. The hex escape ends at the dot because a dot is not a hex digit.
const std::string kNotUtf8 = "/opt/lib\xff.so";

// The statements as SQLite runs them, in the order of the kinds.
const std::vector<std::string> kCountTexts{
    "SELECT COUNT(*) FROM process WHERE\n                pid = ?1\n                AND starttime = ?2\n"
    "                AND sha256 = ?3",
    "SELECT COUNT(*) FROM driver WHERE\n                path = ?1\n                AND sha256 = ?2",
    "SELECT COUNT(*) FROM autostart WHERE\n                path = ?1\n                AND sha256 = ?2\n"
    "                AND kind = ?3",
    "SELECT COUNT(*) FROM artifact WHERE\n                path = ?1\n                AND sha256 = ?2\n"
    "                AND kind = ?3",
    "SELECT COUNT(*) FROM connection WHERE\n                remoteip = ?1\n                AND remoteport = ?2\n"
    "                AND localip = ?3\n                AND path = ?4",
    "SELECT COUNT(*) FROM module WHERE\n                path = ?1\n                AND pid = ?2\n"
    "                AND starttime = ?3\n                AND sha256 = ?4",
};
// Parameter numbers follow each statement's own column list, not the key order of the checks:
// driver binds path as ?1 when checking but sha256 as ?1 when inserting. Swapping the two would
// store values in the wrong columns without any SQL error.
const std::vector<std::string> kInsertTexts{
    "INSERT INTO process(timestamp, pid, starttime, sha256)\n                  VALUES (datetime('now'), ?1, ?2, ?3)",
    "INSERT INTO driver(timestamp, sha256, path)\n                  VALUES (datetime('now'), ?1, ?2)",
    "INSERT INTO autostart(timestamp, sha256, path, kind)\n                  VALUES (datetime('now'), ?1, ?2, ?3)",
    "INSERT INTO artifact(timestamp, sha256, path, kind)\n                  VALUES (datetime('now'), ?1, ?2, ?3)",
    "INSERT INTO connection(timestamp, remoteip, remoteport, localip, path)\n"
    "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4)",
    "INSERT INTO module(timestamp, pid, starttime, sha256, path)\n"
    "                  VALUES (datetime('now'), ?1, ?2, ?3, ?4)",
};

// The path is set, yet neither process statement has a path column. The key is pid, start time and
// digest, so a missing start time leaves a NULL in it.
items::process::SurveyProcess a_process(std::uint32_t pid, std::optional<UtcTime> started) {
    items::process::SurveyProcess p;
    p.process.pid = pid;
    p.process.started = started;
    p.process.path = "/usr/bin/sleep";
    p.hashes.sha256 = kSha;
    return p;
}

// A missing path leaves the field unset rather than empty, which is how a NULL key column arises.
items::driver::SurveyDriver a_driver(std::optional<std::string> path) {
    items::driver::SurveyDriver d;
    if (path) d.entry.path = *path;
    d.hashes.sha256 = kSha;
    return d;
}

// Autostart and artifact items have the same fields and the same three-column key, so one template
// builds both.
template <class Item>
Item kinded(std::optional<std::string> path, std::optional<std::string> kind) {
    Item item;
    if (path) item.entry.path = *path;
    item.entry.kind = std::move(kind);
    item.hashes.sha256 = kSha;
    return item;
}

// The local port is filled in but takes no part in the connection key or the stored row. Two
// connections that differ only there would count as equal.
items::connection::ConnectionItem a_connection(std::uint16_t remote_port, std::optional<std::string> path) {
    items::connection::ConnectionItem c;
    c.remoteAddr = "10.0.0.2";
    c.remotePort = remote_port;
    c.localAddr = "10.0.0.1";
    c.localPort = 50000;
    if (path) c.path = *path;
    return c;
}

// The keys of start_times are the module's pids, and a pid mapped to nullopt is one whose start
// time is unknown. An empty map gives a module with no pids at all.
items::module::SurveyModule a_module(std::optional<std::string> path, std::string sha256,
                                     std::map<std::uint32_t, std::optional<UtcTime>> start_times) {
    items::module::SurveyModule m;
    if (path) m.entry.path = *path;
    m.hashes.sha256 = std::move(sha256);
    // This reads start_times, so it has to run before the map is moved into the item.
    for (const auto& [pid, started] : start_times) m.pids.insert(pid);
    m.start_times = std::move(start_times);
    return m;
}

// One item of every kind, each with a full key.
void add_one_of_each(agent::survey::SurveyData& s) {
    // The module has a single pid, so the six items stand for exactly six rows. Tests that expect
    // a size of 6 depend on that.
    s.processes.push_back(a_process(10, kStarted));
    s.drivers.push_back(a_driver("/lib/modules/e1000.ko"));
    s.autostarts.push_back(kinded<items::autostart::SurveyAutoStart>("/etc/cron.d/job", "cron"));
    s.artifacts.push_back(kinded<items::artifact::SurveyArtifact>("/tmp/a.py", "script"));
    s.connections.push_back(a_connection(443, "/usr/bin/curl"));
    s.modules.push_back(a_module("/usr/lib/libc.so.6", kSha, {{10, kStarted}}));
}

// Keeps the order of execution, so comparing the result with a list checks the sequence of
// statements as well as their texts.
std::vector<std::string> starting_with(const std::vector<std::string>& statements, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& s : statements)
        if (s.starts_with(prefix)) out.push_back(s);
    return out;
}

std::vector<std::uint32_t> process_pids(const agent::survey::SurveyData& s) {
    std::vector<std::uint32_t> out;
    for (const auto& p : s.processes) out.push_back(p.process.pid);
    return out;
}

// Returns raw path bytes, so a path that is not UTF-8 still compares equal to its constant here
// even though it is stored as NULL.
template <class Item>
std::vector<std::string> paths_of(const std::vector<Item>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        // Connections hold their path directly, while the other listed kinds hold it inside entry.
        // The choice is made at compile time, because the branch that does not fit would not
        // compile for that type.
        if constexpr (requires { item.entry.path; }) {
            out.push_back(item.entry.path ? item.entry.path->native() : "<none>");
        } else {
            out.push_back(item.path ? item.path->native() : "<none>");
        }
    }
    return out;
}

// Each module as "path:pid,pid".
std::vector<std::string> module_pids(const agent::survey::SurveyData& s) {
    std::vector<std::string> out;
    for (const auto& m : s.modules) {
        std::string line = (m.entry.path ? m.entry.path->native() : "<none>") + ":";
        // The pids are ordered, so the last one is the largest and is the only one without a
        // comma. With no pids the loop body does not run, and rbegin is not dereferenced.
        for (std::uint32_t pid : m.pids) line += std::to_string(pid) + (pid == *m.pids.rbegin() ? "" : ",");
        out.push_back(line);
    }
    return out;
}

// Matches level and target exactly, so records from other components cannot disturb the lists the
// tests compare.
std::vector<std::string> messages(const CaptureLog& log, Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level && r.target == target) out.push_back(r.message);
    return out;
}

// A traced store in a temp dir, and raw access to it.
class SaveToDb : public testing::Test {
protected:
    // Fixture members are constructed before SetUp runs. Taking the trace here drops statements
    // recorded while the store was opened or by an earlier test, so each test sees only its own.
    void SetUp() override { (void)dbtest::take_traced(); }

    // Gives a fresh context on the same store each time. save_results consumes its context, so a
    // test with two scans has to call this twice.
    SurveyContext context() {
        return SurveyContext(agent::config::AgentConfig{}, handle, std::nullopt,
                             support::HostRoot{.prefix = host.path()});
    }
    SavedResults save(SurveyContext ctx, bool differential) {
        // The member function is also called save, but a name in front of :: is looked up only
        // among namespaces and types, so this reaches the namespace alias.
        auto saved = save::save_results(std::move(ctx), differential);
        // An ASSERT cannot be used in a function that returns a value. A failure is recorded here
        // and an empty result handed back, so the error is never dereferenced.
        EXPECT_THAT(saved, IsOk());
        return saved ? std::move(*saved) : SavedResults{};
    }
    // Saves and writes every row, as after a clean upload.
    SavedResults save_and_write(SurveyContext ctx, bool differential) {
        SavedResults saved = save(std::move(ctx), differential);
        // The empty set means no kind failed to upload, so no rows are held back.
        save::write_saved_rows(handle, saved.rows, {});
        return saved;
    }
    std::int64_t count(const std::string& table) { return std::stoll(raw.one("select count(*) from " + table)); }

    // Members are built in this order and destroyed in reverse. The path needs dir, the store
    // needs the path, and the handle needs the store; raw comes last so that it opens a file that
    // already exists, and both it and the store are gone before dir is.
    TempDir dir;
    TempDir host;
    std::filesystem::path path = dir / "data.db";
    agent::db::Database db = [this] {
        auto opened = agent::db::open_database(dbtest::traced_options(path));
        if (!opened) ADD_FAILURE() << opened.error().display();
        return std::move(*opened);
    }();
    agent_types::db::DbHandle handle = db.handle();
    dbtest::Raw raw{path};
};

// The store starts empty, so each check counts zero and all six items are kept. That lets one scan
// exercise both statements of every kind.
TEST_F(SaveToDb, RunsEachKindsStatementsAndBindsItsColumnsInTheirOrder) {
    auto ctx = context();
    add_one_of_each(ctx.survey);
    SavedResults saved = save(std::move(ctx), true);
    EXPECT_EQ(starting_with(dbtest::take_traced(), "SELECT COUNT(*)"), kCountTexts);

    // The trace was emptied by the previous take, so what follows holds only the statements of the
    // write. Six BEGINs mean each kind gets its own transaction, even for a single row.
    save::write_saved_rows(handle, saved.rows, {});
    const auto traced = dbtest::take_traced();
    EXPECT_EQ(starting_with(traced, "INSERT INTO"), kInsertTexts);
    EXPECT_EQ(starting_with(traced, "BEGIN").size(), 6u);

    // typeof tells an integer from text with the same digits, which the printed value alone would
    // not show.
    EXPECT_EQ(raw.one("select typeof(pid), pid, starttime, sha256 from process"),
              "integer|10|" + kStartedText + "|" + kSha);
    EXPECT_EQ(raw.one("select sha256, path from driver"), kSha + "|/lib/modules/e1000.ko");
    EXPECT_EQ(raw.one("select sha256, path, kind from autostart"), kSha + "|/etc/cron.d/job|cron");
    EXPECT_EQ(raw.one("select sha256, path, kind from artifact"), kSha + "|/tmp/a.py|script");
    EXPECT_EQ(raw.one("select remoteip, typeof(remoteport), remoteport, localip, path from connection"),
              "10.0.0.2|integer|443|10.0.0.1|/usr/bin/curl");
    EXPECT_EQ(raw.one("select pid, starttime, sha256, path from module"),
              "10|" + kStartedText + "|" + kSha + "|/usr/lib/libc.so.6");
    // The timestamp comes from SQLite's clock at insert time, not from the item. The one-minute
    // margin covers the delay between the write and this query.
    EXPECT_EQ(raw.one("select count(*) from process where timestamp >= datetime('now', '-1 minute')"), "1");

    // Durations vary from run to run, so only the presence of an entry for each kind is checked.
    const auto times = handle.metrics.query_times();
    for (const char* name :
         {"surveyProcess", "surveyDriver", "surveyAutoStart", "surveyArtifact", "connectionItem", "surveyModule"})
        EXPECT_TRUE(times.contains(name)) << name;
}

// Uses a full scan so that the differential filter plays no part. quote() prints NULL as a bare
// word and text in quotes, which keeps an empty string apart from a missing value.
TEST_F(SaveToDb, AbsentAndNonUtf8ValuesAreStoredAsNullAndAnEmptyDigestAsText) {
    auto ctx = context();
    ctx.survey.processes.push_back(a_process(11, std::nullopt));
    ctx.survey.drivers.push_back(a_driver(kNotUtf8));
    ctx.survey.drivers.back().hashes.sha256 = "";
    ctx.survey.autostarts.push_back(kinded<items::autostart::SurveyAutoStart>(std::nullopt, std::nullopt));
    ctx.survey.connections.push_back(a_connection(22, kNotUtf8));
    save_and_write(std::move(ctx), false);
    EXPECT_EQ(raw.one("select quote(starttime) from process"), "NULL");
    EXPECT_EQ(raw.one("select quote(sha256), quote(path) from driver"), "''|NULL");
    EXPECT_EQ(raw.one("select quote(path), quote(kind) from autostart"), "NULL|NULL");
    EXPECT_EQ(raw.one("select quote(path) from connection"), "NULL");
}

// In SQL a comparison with NULL is never true, so a check with a NULL in its key counts zero even
// when an equal row is stored. Such items are sent again on every differential scan, while items
// with a full key are sent once.
TEST_F(SaveToDb, SecondDifferentialScanSendsOnlyItemsWhoseKeyHoldsANull) {
    // Both scans must see the same items, and each save consumes its context, so the data is built
    // anew for each one.
    const auto fill = [](agent::survey::SurveyData& s) {
        s.processes = {a_process(1, kStarted), a_process(2, std::nullopt)};
        s.drivers = {a_driver("/a.ko"), a_driver(kNotUtf8), a_driver(std::nullopt)};
        s.autostarts = {kinded<items::autostart::SurveyAutoStart>("/etc/x", "cron"),
                        kinded<items::autostart::SurveyAutoStart>("/etc/y", std::nullopt)};
        s.artifacts = {kinded<items::artifact::SurveyArtifact>("/tmp/x", "script"),
                       kinded<items::artifact::SurveyArtifact>(std::nullopt, "script")};
        s.connections = {a_connection(443, "/usr/bin/curl"), a_connection(443, std::nullopt)};
        // Three cases: a module with one known and one unknown start time, one that the second
        // scan finds fully stored, and one whose path becomes NULL.
        s.modules = {a_module("/lib/libc.so.6", kSha, {{1, kStarted}, {2, std::nullopt}}),
                     a_module("/lib/libm.so.6", kSha, {{3, kStarted}}),
                     a_module(kNotUtf8, kSha, {{4, kStarted}})};
    };
    auto first_ctx = context();
    fill(first_ctx.survey);
    SavedResults first = save_and_write(std::move(first_ctx), true);
    EXPECT_EQ(first.data.processes.size(), 2u);
    EXPECT_EQ(module_pids(first.data), (std::vector<std::string>{"/lib/libc.so.6:1,2", "/lib/libm.so.6:3",
                                                                 kNotUtf8 + ":4"}));
    // Pid 2 of libc has no start time and gets no row, so the modules give 3 rows for their 4
    // pids. The total is 14.
    EXPECT_EQ(first.rows.size(), 2u + 3u + 2u + 2u + 2u + 3u);

    auto second_ctx = context();
    fill(second_ctx.survey);
    SavedResults second = save(std::move(second_ctx), true);
    // Pid 1 was found in the store and dropped. Pid 2 has no start time, so its check cannot
    // match.
    EXPECT_EQ(process_pids(second.data), std::vector<std::uint32_t>{2});
    EXPECT_EQ(paths_of(second.data.drivers), (std::vector<std::string>{kNotUtf8, "<none>"}));
    EXPECT_EQ(paths_of(second.data.autostarts), std::vector<std::string>{"/etc/y"});
    EXPECT_EQ(paths_of(second.data.artifacts), std::vector<std::string>{"<none>"});
    EXPECT_EQ(paths_of(second.data.connections), std::vector<std::string>{"<none>"});
    // The pid without a start time stays listed and never gets a row.
    EXPECT_EQ(module_pids(second.data), (std::vector<std::string>{"/lib/libc.so.6:2", kNotUtf8 + ":4"}));
    // The counts equal the listed items except for modules, where two are listed but only pid 4
    // has the start time a row needs.
    EXPECT_EQ(second.rows.processes.size(), 1u);
    EXPECT_EQ(second.rows.drivers.size(), 2u);
    EXPECT_EQ(second.rows.autostarts.size(), 1u);
    EXPECT_EQ(second.rows.artifacts.size(), 1u);
    EXPECT_EQ(second.rows.connections.size(), 1u);
    ASSERT_EQ(second.rows.modules.size(), 1u);
    EXPECT_EQ(second.rows.modules[0].pid, 4);
}

// Two identical rounds leave two equal rows in each table, so the tables must not reject
// duplicates. A uniqueness constraint would break full scans.
TEST_F(SaveToDb, FullScanChecksNothingKeepsEveryItemAndAddsEqualRows) {
    for (int round = 0; round < 2; ++round) {
        auto ctx = context();
        add_one_of_each(ctx.survey);
        SavedResults saved = save_and_write(std::move(ctx), false);
        EXPECT_EQ(saved.data.processes.size(), 1u);
        EXPECT_EQ(saved.data.modules.size(), 1u);
        EXPECT_EQ(saved.rows.size(), 6u);
    }
    // The trace has not been taken since SetUp, so this covers both rounds.
    EXPECT_THAT(starting_with(dbtest::take_traced(), "SELECT COUNT(*)"), testing::IsEmpty());
    for (const char* table : {"process", "driver", "autostart", "artifact", "connection", "module"})
        EXPECT_EQ(count(table), 2) << table;
}

// Saving writes nothing, so the store is still empty while the second of two equal items is
// examined. The repeat has to be recognised within the scan itself, by the same rule that a NULL
// in the key makes items unequal.
TEST_F(SaveToDb, EqualItemsInOneDifferentialScanAreSentOnceUnlessTheirKeyHoldsANull) {
    const auto fill = [](agent::survey::SurveyData& s) {
        s.processes = {a_process(1, kStarted), a_process(1, kStarted), a_process(2, std::nullopt),
                       a_process(2, std::nullopt)};
        s.drivers = {a_driver("/a.ko"), a_driver("/a.ko"), a_driver(kNotUtf8), a_driver(kNotUtf8)};
        s.autostarts = {kinded<items::autostart::SurveyAutoStart>("/etc/x", std::nullopt),
                        kinded<items::autostart::SurveyAutoStart>("/etc/x", std::nullopt),
                        kinded<items::autostart::SurveyAutoStart>("/etc/x", "cron"),
                        kinded<items::autostart::SurveyAutoStart>("/etc/x", "cron")};
        s.connections = {a_connection(443, "/usr/bin/curl"), a_connection(443, "/usr/bin/curl"),
                         a_connection(80, "/usr/bin/curl")};
        // Repeats are judged by pid, not by module. The first libc claims pid 1, the second keeps
        // only pid 2, and the third has nothing left and disappears. Both modules with the
        // unreadable path stay.
        s.modules = {a_module("/lib/libc.so.6", kSha, {{1, kStarted}}),
                     a_module("/lib/libc.so.6", kSha, {{1, kStarted}, {2, kStarted}}),
                     a_module("/lib/libc.so.6", kSha, {{1, kStarted}}),
                     a_module(kNotUtf8, kSha, {{3, kStarted}}), a_module(kNotUtf8, kSha, {{3, kStarted}})};
    };
    auto diff_ctx = context();
    fill(diff_ctx.survey);
    SavedResults diff = save(std::move(diff_ctx), true);
    // Of the items 1, 1, 2, 2 the second 1 is dropped, while both 2s stay because they lack a
    // start time.
    EXPECT_EQ(process_pids(diff.data), (std::vector<std::uint32_t>{1, 2, 2}));
    EXPECT_EQ(paths_of(diff.data.drivers), (std::vector<std::string>{"/a.ko", kNotUtf8, kNotUtf8}));
    // The two entries without a kind both stay and the two cron entries collapse into one, which
    // makes three.
    EXPECT_EQ(diff.data.autostarts.size(), 3u);
    EXPECT_EQ(diff.data.connections.size(), 2u);
    EXPECT_EQ(module_pids(diff.data),
              (std::vector<std::string>{"/lib/libc.so.6:1", "/lib/libc.so.6:2", kNotUtf8 + ":3", kNotUtf8 + ":3"}));
    EXPECT_EQ(diff.rows.size(), 3u + 3u + 3u + 2u + 4u);

    auto full_ctx = context();
    fill(full_ctx.survey);
    SavedResults full = save(std::move(full_ctx), false);
    EXPECT_EQ(full.data.processes.size(), 4u);
    EXPECT_EQ(full.data.modules.size(), 5u);
    // A full scan keeps repeats too. The five modules hold six pids, all with start times, so they
    // add six rows to the 15 of the other kinds.
    EXPECT_EQ(full.rows.size(), 4u + 4u + 4u + 3u + 6u);
}

// A module is recorded as one row per pid, and a pid without a start time gets no row and no
// check. A module without pids is dropped in both modes, and one with an empty digest is dropped
// only by a differential scan.
TEST_F(SaveToDb, ModuleRules) {
    struct Case {
        const char* name;
        bool differential;
        std::vector<std::string> listed;
        std::vector<std::int64_t> row_pids;
        // Number of SELECT COUNT(*) statements expected. In the differential case only pid 5 has
        // both a digest and a start time, so there is one.
        std::size_t checks;
    };
    const std::vector<Case> cases{
        // The digest-less module goes whole and is never checked.
        {"differential", true, {"/lib/b.so:5,6"}, {5}, 1},
        {"full", false, {"/lib/a.so:1,2", "/lib/b.so:5,6"}, {1, 5}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = context();
        ctx.survey.modules = {a_module("/lib/a.so", "", {{1, kStarted}, {2, std::nullopt}}),
                              a_module("/lib/b.so", kSha, {{5, kStarted}, {6, std::nullopt}}),
                              a_module("/lib/c.so", kSha, {})};
        (void)dbtest::take_traced();
        // Nothing is written between the cases, so the second one does not depend on what the
        // first one saved.
        SavedResults saved = save(std::move(ctx), c.differential);
        EXPECT_EQ(module_pids(saved.data), c.listed);
        // Rows hold pids as signed 64-bit values while survey items use unsigned 32-bit ones,
        // hence the separate vector type.
        std::vector<std::int64_t> row_pids;
        for (const auto& r : saved.rows.modules) row_pids.push_back(r.pid);
        EXPECT_EQ(row_pids, c.row_pids);
        EXPECT_EQ(starting_with(dbtest::take_traced(), "SELECT COUNT(*)").size(), c.checks);
    }
}

// A failed check must not lose data: the item is treated as new, at the cost of a possible
// duplicate row. The save as a whole still succeeds.
TEST_F(SaveToDb, FailedCheckIsLoggedUnderTheKindsTargetAndTheItemIsKept) {
    struct Case {
        const char* table;
        const char* type_name;
        const char* target;
    };
    const std::vector<Case> cases{
        {"process", "SurveyProcess", "agent_types::survey::process"},
        {"driver", "SurveyDriver", "agent_types::survey::driver"},
        {"autostart", "SurveyAutoStart", "agent_types::survey::autostart"},
        {"artifact", "SurveyArtifact", "agent_types::survey::artifact"},
        {"connection", "ConnectionItem", "agent_types::survey::connection"},
        {"module", "SurveyModule", "agent_types::survey::module"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        // Each case drops a table, so it gets a store of its own and leaves the fixture's intact.
        TempDir other;
        dbtest::Raw broken_raw(other / "data.db");
        auto broken = dbtest::open_ok(other / "data.db");
        ASSERT_EQ(broken_raw.exec(std::string("drop table ") + c.table), "");
        SurveyContext ctx(agent::config::AgentConfig{}, broken.handle(), std::nullopt,
                          support::HostRoot{.prefix = host.path()});
        add_one_of_each(ctx.survey);
        // A module answers pid by pid; after the failure the rest count as new.
        ctx.survey.modules[0] = a_module("/usr/lib/libc.so.6", kSha, {{10, kStarted}, {11, kStarted}, {12, kStarted}});
        CaptureLog log;
        SavedResults saved = save(std::move(ctx), true);
        // Exactly one message is expected, also for the module with three pids, because checking
        // that module stops at its first failure.
        EXPECT_THAT(messages(log, Level::Error, c.target),
                    ElementsAre(std::string("Could not check ") + c.type_name +
                                " for existence: no such table: " + c.table));
        // Five kinds give one row each and the module gives three, one for each pid.
        EXPECT_EQ(saved.rows.size(), 8u);
        EXPECT_EQ(module_pids(saved.data), std::vector<std::string>{"/usr/lib/libc.so.6:10,11,12"});
    }
}

// Differs from a missing table in that some pids have been answered before the error. Those
// answers must stand, and only what comes after the error falls back to new.
TEST_F(SaveToDb, ModuleCheckFailingMidwayCountsThatPidAndTheRestAsNew) {
    // A view over the stored rows whose digest cannot be read for pid 11.
    const std::string started = "'" + kStartedText + "'";
    // The view takes the table's name, so the unchanged check statement reads through it.
    // json_extract raises its error only for the row of pid 11. Pid 12 is stored as well, so its
    // presence in the result shows that it was not looked up.
    ASSERT_EQ(raw.exec("ALTER TABLE module RENAME TO module_rows;"
                       "CREATE VIEW module AS SELECT path, pid, starttime, "
                       "CASE WHEN pid = 11 THEN json_extract('not json', '$') ELSE sha256 END AS sha256 "
                       "FROM module_rows;"
                       "INSERT INTO module_rows (pid, starttime, sha256, path) VALUES "
                       "(10, " + started + ", '" + kSha + "', '/lib/l.so'), (11, " + started + ", '" + kSha +
                       "', '/lib/l.so'), (12, " + started + ", '" + kSha + "', '/lib/l.so')"),
              "");
    auto ctx = context();
    ctx.survey.modules = {a_module("/lib/l.so", kSha, {{10, kStarted}, {11, kStarted}, {12, kStarted}})};
    CaptureLog log;
    SavedResults saved = save(std::move(ctx), true);
    // Pid 10 was found before the failure and is dropped. Pid 11 failed and pid 12 was never asked
    // about, so both are kept.
    EXPECT_EQ(module_pids(saved.data), std::vector<std::string>{"/lib/l.so:11,12"});
    EXPECT_EQ(saved.rows.modules.size(), 2u);
    EXPECT_THAT(messages(log, Level::Error, "agent_types::survey::module"),
                ElementsAre("Could not check SurveyModule for existence: malformed JSON"));
}

// The missing handle is reported as an error, not as an empty result, so a caller can tell it from
// a scan that found nothing new.
TEST_F(SaveToDb, WithoutADatabaseNothingIsSaved) {
    SurveyContext ctx(agent::config::AgentConfig{}, std::nullopt, std::nullopt,
                      support::HostRoot{.prefix = host.path()});
    add_one_of_each(ctx.survey);
    EXPECT_THAT(save::save_results(std::move(ctx), true), IsErrWith(HasSubstr("Database not configured")));
}

// Pins the split between the two steps: the save logs its progress at debug level, and the info
// line appears only once the rows have been written.
TEST_F(SaveToDb, LogLinesOfTheSaveAndOfTheWrite) {
    CaptureLog log;
    auto ctx = context();
    add_one_of_each(ctx.survey);
    SavedResults saved = save(std::move(ctx), true);
    const std::string target = "agent::survey::save_to_db";
    EXPECT_EQ(messages(log, Level::Debug, target),
              (std::vector<std::string>{"Saving survey results to local database", "Saving processes...",
                                        "Saving drivers...", "Saving autostarts...", "Saving artifacts...",
                                        "Saving connections...", "Saving modules..."}));
    EXPECT_THAT(messages(log, Level::Info, target), testing::IsEmpty());
    // Saving only collects rows. The table stays empty until write_saved_rows is called.
    EXPECT_EQ(count("process"), 0);

    save::write_saved_rows(handle, saved.rows, {});
    EXPECT_THAT(messages(log, Level::Info, target), ElementsAre("All data has been saved to local storage"));
    EXPECT_THAT(messages(log, Level::Error, target), testing::IsEmpty());
}

// ---- writes ----------------------------------------------------------------------------

PendingRows process_rows(std::int64_t first_pid, std::int64_t last_pid) {
    PendingRows rows;
    // Both ends are included, so 1 to 2500 gives 2500 rows. The pid doubles as a position, which
    // lets tests tell which batch a row was in.
    for (std::int64_t pid = first_pid; pid <= last_pid; ++pid) rows.processes.push_back({pid, kStarted, kSha});
    return rows;
}

// The 2500 process rows split into 1000, 1000 and 500. The module row gets its own transaction
// because a batch never mixes kinds.
TEST_F(SaveToDb, RowsGoInTransactionsOfAtMostAThousandAndFailedKindsAreLeftOut) {
    PendingRows rows = process_rows(1, 2500);
    rows.drivers.push_back({kSha, "/a.ko"});
    rows.modules.push_back({1, kStarted, kSha, "/lib/libc.so.6"});
    // Rows of a kind named in this set are not written, so the driver row stays out. Event has no
    // rows here, and naming it must do no harm.
    save::write_saved_rows(handle, rows, {SurveyItemKind::Driver, SurveyItemKind::Event});

    std::vector<int> per_transaction;
    for (const auto& s : dbtest::take_traced()) {
        // Each BEGIN starts a new counter and later inserts add to the last one. The skipped
        // driver kind shows up as no entry at all, not as a zero.
        if (s == "BEGIN") per_transaction.push_back(0);
        if (s.starts_with("INSERT INTO") && !per_transaction.empty()) ++per_transaction.back();
    }
    EXPECT_EQ(per_transaction, (std::vector<int>{1000, 1000, 500, 1}));
    EXPECT_EQ(count("process"), 2500);
    EXPECT_EQ(count("driver"), 0);
    EXPECT_EQ(count("module"), 1);
}

// RAISE(ABORT) undoes only the failing statement and leaves the transaction open. The other nine
// rows can therefore still be committed together.
TEST_F(SaveToDb, FailingRowIsLoggedAndItsBatchGoesOn) {
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON process WHEN NEW.pid = 7 "
                       "BEGIN SELECT RAISE(ABORT, 'row refused'); END"),
              "");
    CaptureLog log;
    save::write_saved_rows(handle, process_rows(1, 10), {});
    EXPECT_EQ(raw.rows("select pid from process order by pid"),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "8", "9", "10"}));
    EXPECT_THAT(messages(log, Level::Error, "agent::survey::save_to_db"),
                ElementsAre(HasSubstr("Unable to load process: ")));
    EXPECT_THAT(messages(log, Level::Error, "agent::survey::save_to_db")[0], HasSubstr("row refused"));
    // A single COMMIT shows that the batch was neither split nor retried around the refused row.
    EXPECT_EQ(starting_with(dbtest::take_traced(), "COMMIT").size(), 1u);
}

// After such a rollback the connection is back in autocommit mode, where each further insert would
// be stored by itself. The writer has to notice this and stop the batch.
TEST_F(SaveToDb, BatchThatSqliteRolledBackIsNotWrittenAndNoRowRunsOutsideIt) {
    // What a full disk or an I/O error may do mid-batch: end the transaction.
    ASSERT_EQ(raw.exec("CREATE TRIGGER full_disk BEFORE INSERT ON process WHEN NEW.pid = 5 "
                       "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END"),
              "");
    PendingRows rows = process_rows(1, 1500);
    rows.modules.push_back({1, kStarted, kSha, "/lib/libc.so.6"});
    CaptureLog log;
    save::write_saved_rows(handle, rows, {});
    // The first batch is gone whole; the second went in; the next kind too.
    EXPECT_EQ(raw.one("select count(*), min(pid), max(pid) from process"), "500|1001|1500");
    EXPECT_EQ(count("module"), 1);
    const auto errors = messages(log, Level::Error, "agent::survey::save_to_db");
    // One message covers the whole batch; the rows skipped after the rollback are not logged one
    // by one. The ASSERT also guards the index below.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::StartsWith("Unable to load process: "));
    EXPECT_THAT(errors[0], HasSubstr("database or disk is full"));
    // The closing info line is logged even though a batch was lost, so it marks the end of the
    // write and does not prove that every row is stored.
    EXPECT_THAT(messages(log, Level::Info, "agent::survey::save_to_db"),
                ElementsAre("All data has been saved to local storage"));
}

// Here every insert succeeds and only the COMMIT fails, so the loss cannot be noticed row by row.
// Needs its own store because foreign keys have to be enforced on its connections.
TEST(SaveToDbCommit, BatchWhoseCommitFailsIsNotWritten) {
    TempDir dir;
    auto options = dbtest::options_for(dir / "data.db");
    // SQLite sets foreign key enforcement per connection, and it is off by default. Doing it in
    // the pool's open hook covers whichever connection the writer gets.
    options.pool.open = [](const std::filesystem::path& p) {
        auto c = agent_types::db::Connection::open(p);
        if (c) (void)c->execute_batch("PRAGMA foreign_keys=ON");
        return c;
    };
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    dbtest::Raw raw(dir / "data.db");
    // A deferred constraint broken by one driver row fails the COMMIT.
    ASSERT_EQ(raw.exec("CREATE TABLE owner(id INTEGER PRIMARY KEY);"
                       "CREATE TABLE claim(owner INTEGER REFERENCES owner(id) DEFERRABLE INITIALLY DEFERRED);"
                       "CREATE TRIGGER claim_bad AFTER INSERT ON driver WHEN NEW.path = '/bad.ko' "
                       "BEGIN INSERT INTO claim VALUES (42); END"),
              "");
    PendingRows rows;
    // The offending row sits between two good ones, so all three must be missing afterwards, not
    // just those from the bad one onwards.
    rows.drivers = {{kSha, "/a.ko"}, {kSha, "/bad.ko"}, {kSha, "/c.ko"}};
    rows.processes.push_back({1, kStarted, kSha});
    CaptureLog log;
    save::write_saved_rows(db->handle(), rows, {});
    EXPECT_EQ(raw.one("select count(*) from driver"), "0");
    // The trigger's own insert belongs to the same transaction and has to disappear with it.
    EXPECT_EQ(raw.one("select count(*) from claim"), "0");
    // Processes are written before drivers and in their own transaction, so the failed driver
    // batch leaves this row in place.
    EXPECT_EQ(raw.one("select count(*) from process"), "1");
    const auto errors = messages(log, Level::Error, "agent::survey::save_to_db");
    // One error stands for all three lost rows, logged with the same prefix as a failed insert.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], testing::StartsWith("Unable to load driver: "));
    EXPECT_THAT(errors[0], HasSubstr("FOREIGN KEY constraint failed"));
}

}  // namespace save_to_db_testing
