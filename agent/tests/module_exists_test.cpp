// The stored-module check on a real store: which pids of a module already
// have a row, the statement text SQLite runs, and the caller's error slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_types/db/client.hpp"
#include "agent_types/db/connection.hpp"
#include "agent_types/survey/module.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

namespace {

using agent_types::survey::module::SurveyModule;
using support::UtcTime;
using support::testing::IsOk;
using support::testing::TempDir;
namespace client = agent_types::db::client;

using PidAnswers = std::vector<std::pair<std::uint32_t, bool>>;

// Runs the existence check against a real SQLite store. The tests insert module rows with plain
// SQL, fill a survey module with pids and start times, and pull answers from the sequence until it
// ends. A pid is answered true only if one row matches its path, pid, start time and content hash
// together. Failure and normal end look the same from the sequence, so the error slot has to be
// read after it has ended.
const UtcTime kStartA = UtcTime::from_unix(1641232510, 250000000);
// Lies 89.75 seconds after the first start time and has no fraction, while the first carries 250
// milliseconds.
const UtcTime kStartB = UtcTime::from_unix(1641232600, 0);
// The parentheses matter: braces would build a two-character string from 64 and 'c' instead of 64
// repeated letters.
const std::string kLibcSha256(64, 'c');

// Pids and start times stay empty here, and each test fills them in. Without them the sequence
// would have nothing to answer.
SurveyModule libc_module() {
    SurveyModule m;
    m.entry.path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    m.hashes.sha256 = kLibcSha256;
    return m;
}

// A module row as the save step writes it.
std::string module_row(std::uint32_t pid, const UtcTime& started, const std::string& sha256, const std::string& path) {
    // The start time goes through time_parameter_text so that the stored text equals what the
    // check compares it with. Another rendering of the same instant would count as a different
    // start.
    return "insert into module (timestamp, pid, starttime, sha256, path) values (datetime('now'), " +
           std::to_string(pid) + ", '" + agent_types::db::time_parameter_text(started) + "', '" + sha256 + "', '" +
           path + "')";
}

// Drains the sequence. An SQL error also ends it, so callers look at the error slot afterwards.
PidAnswers all_answers(agent_types::survey::module::ModuleExistence sequence) {
    PidAnswers out;
    while (auto answer = sequence.next()) out.push_back(*answer);
    return out;
}

class ModuleExists : public dbtest::StoreFixture {
protected:
    // The path comes from the base fixture, which is constructed before this member.
    dbtest::Raw raw{path};
};

TEST_F(ModuleExists, AnswersEachPidWithAStartTimeInAscendingOrder) {
    const std::string libc = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    ASSERT_EQ(raw.exec(module_row(10, kStartA, kLibcSha256, libc)), "");
    ASSERT_EQ(raw.exec(module_row(20, kStartA, kLibcSha256, libc)), "");         // pid 20 started at B now
    ASSERT_EQ(raw.exec(module_row(30, kStartA, std::string(64, 'd'), libc)), "");  // other content
    ASSERT_EQ(raw.exec(module_row(40, kStartA, kLibcSha256, libc)), "");         // no start time known
    ASSERT_EQ(raw.exec(module_row(50, kStartA, kLibcSha256, "/usr/lib/libc.so.6")), "");  // other path
    ASSERT_EQ(raw.exec(module_row(60, kStartA, kLibcSha256, libc)), "");

    SurveyModule m = libc_module();
    // Listed in descending order on purpose, since the answers must come out ascending. Pid 5 has
    // a start time but no row, and so is answered false.
    m.pids = {60, 50, 40, 30, 20, 10, 5};
    // Pid 40 is absent and pid 60 has an empty start time. Both are left out of the answers
    // altogether, although each has a stored row with matching path and hash.
    m.start_times = {{5, kStartA}, {10, kStartA}, {20, kStartB}, {30, kStartA}, {50, kStartA}, {60, std::nullopt}};

    auto conn = client::get_connection(handle);
    ASSERT_THAT(conn, IsOk());
    std::optional<agent_types::db::SqliteError> error;
    EXPECT_EQ(all_answers(agent_types::survey::module::next_module_exists(m, conn->connection(), error)),
              (PidAnswers{{5, false}, {10, true}, {20, false}, {30, false}, {50, false}}));
    EXPECT_FALSE(error.has_value());
}

TEST_F(ModuleExists, PathThatIsNotUtf8IsBoundAsNull) {
    // The byte 0xff cannot occur in UTF-8. The hex escape ends at the dot, which is not a hex
    // digit.
    const std::string bytes = "/opt/app/lib\xff.so";
    ASSERT_EQ(raw.exec(module_row(7, kStartA, kLibcSha256, bytes)), "");
    SurveyModule m = libc_module();
    m.entry.path = bytes;
    m.pids = {7};
    m.start_times = {{7, kStartA}};

    auto conn = client::get_connection(handle);
    ASSERT_THAT(conn, IsOk());
    std::optional<agent_types::db::SqliteError> error;
    // The stored row has the very same bytes, but in SQL a comparison with NULL is never true. The
    // count is 0, the answer is false, and no error is raised.
    EXPECT_EQ(all_answers(agent_types::survey::module::next_module_exists(m, conn->connection(), error)),
              (PidAnswers{{7, false}}));
    EXPECT_FALSE(error.has_value());
}

TEST_F(ModuleExists, SqlErrorGoesIntoTheSlotAndEndsTheSequence) {
    ASSERT_EQ(raw.exec("drop table module"), "");
    SurveyModule m = libc_module();
    m.pids = {1, 2};
    m.start_times = {{1, kStartA}, {2, kStartA}};

    auto conn = client::get_connection(handle);
    ASSERT_THAT(conn, IsOk());
    // The slot starts out filled with a different error, so the check on the message below shows
    // that the failure overwrites it.
    std::optional<agent_types::db::SqliteError> error = agent_types::db::SqliteError::no_rows();
    auto sequence = agent_types::survey::module::next_module_exists(m, conn->connection(), error);
    EXPECT_FALSE(sequence.next().has_value());
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->display(), testing::HasSubstr("no such table: module"));
    // The sequence stays ended after the error and does not go on to pid 2.
    EXPECT_FALSE(sequence.next().has_value());
}

TEST(ModuleExistsStatement, TextAsSqliteRunsIt) {
    TempDir dir;
    auto db = agent::db::open_database(dbtest::traced_options(dir / "data.db"));
    ASSERT_THAT(db, IsOk());
    auto conn = client::get_connection(db->handle());
    ASSERT_THAT(conn, IsOk());
    (void)dbtest::take_traced();

    SurveyModule m = libc_module();
    // Pid 2 has no start time, so no statement runs for it: three pids lead to two queries.
    m.pids = {1, 2, 3};
    m.start_times = {{1, kStartA}, {3, kStartB}};
    std::optional<agent_types::db::SqliteError> error;
    EXPECT_EQ(all_answers(agent_types::survey::module::next_module_exists(m, conn->connection(), error)),
              (PidAnswers{{1, false}, {3, false}}));
    // The line breaks and indentation belong to the expected text, and the trace shows the
    // placeholders, not the bound values.
    const std::string text =
        "SELECT COUNT(*) FROM module WHERE\n"
        "                path = ?1\n"
        "                AND pid = ?2\n"
        "                AND starttime = ?3\n"
        "                AND sha256 = ?4";
    // Equality with the whole list also shows that no further statement ran on the traced
    // database.
    EXPECT_EQ(dbtest::take_traced(), (std::vector<std::string>{text, text}));
}

}  // namespace
