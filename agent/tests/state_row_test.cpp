// The State row: its written form, the reader's rules and errors, and the
// client operations with the state write lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_types::db::state::State;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;

// last_rts_id is set to 120 yet appears in no written form: the reader accepts it, the writer
// leaves it out.
TEST(StateRow, WrittenFormHasFiveKeysInOrder) {
    State s;
    s.schema_version = 8;
    s.last_rts_id = 120;
    EXPECT_EQ(*s.to_json(),
              "{\"lastRtsProcessId\":0,\"lastRtsMemscanId\":0,\"schemaVersion\":8,\"lastVacuum\":null,"
              "\"configFileRevision\":null}");
    s.last_rts_process_id = -5;
    // An empty field is written as null, not dropped, so the five keys are there whatever the
    // values.
    s.last_rts_memscan_id.reset();
    s.last_vacuum = support::UtcTime::from_unix(1641232510, 0);
    s.config_file_revision = UINT64_MAX;
    EXPECT_EQ(*s.to_json(),
              "{\"lastRtsProcessId\":-5,\"lastRtsMemscanId\":null,\"schemaVersion\":8,"
              "\"lastVacuum\":\"2022-01-03T17:55:10Z\",\"configFileRevision\":18446744073709551615}");
    // A fraction appears only when there is one: 0 nanoseconds gave "10Z" above, 250000000 gives
    // "10.250Z".
    s.last_vacuum = support::UtcTime::from_unix(1641232510, 250000000);
    EXPECT_THAT(*s.to_json(), testing::HasSubstr("\"lastVacuum\":\"2022-01-03T17:55:10.250Z\""));
}

TEST(StateRow, ReadsObjectsAndArrays) {
    auto s = State::from_json_text("{\"schemaVersion\":8,\"lastRtsId\":120,\"comment\":{\"deep\":[1,2]},\"x\":\"y\"}");
    ASSERT_THAT(s, IsOk());
    State expected;
    // A new State holds 0 in these two fields, but a key absent from the object reads as empty, so
    // the expected value has to clear them.
    expected.last_rts_process_id.reset();
    expected.last_rts_memscan_id.reset();
    expected.schema_version = 8;
    expected.last_rts_id = 120;
    EXPECT_EQ(*s, expected);

    // Array elements are taken by position: index 1 holds 3 for last_rts_process_id, index 2 holds
    // 4 for last_rts_memscan_id. The time 19:55:10.5 at +02:00 is 17:55:10.5 UTC, hence 1641232510
    // seconds and 500000000 nanoseconds.
    auto a = State::from_json_text("[null, 3, 4, 8, \"2022-01-03T19:55:10.5+02:00\", 18446744073709551615]");
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(a->last_rts_process_id, 3);
    EXPECT_EQ(a->last_rts_memscan_id, 4);
    EXPECT_EQ(a->last_vacuum, support::UtcTime::from_unix(1641232510, 500000000));
    EXPECT_EQ(a->config_file_revision, UINT64_MAX);

    // Every written form reads back equal.
    State full;
    // last_rts_id stays unset here, since the written form does not carry it and the comparison
    // would fail. The odd nanosecond in last_vacuum shows that the fraction survives to its ninth
    // digit.
    full.schema_version = 8;
    full.last_rts_process_id = INT64_MIN;
    full.last_rts_memscan_id = INT64_MAX;
    full.last_vacuum = support::UtcTime::from_unix(1641232510, 250000001);
    full.config_file_revision = UINT64_MAX;
    auto back = State::from_json_text(*full.to_json());
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, full);
}

// The messages are compared whole, so a change of wording breaks this test. 9223372036854775808 is
// one above the largest i64, and arrays must have exactly six elements.
TEST(StateRow, ReaderErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    for (const Case& c : {
             // schemaVersion is the one key an object must have; the others may be missing.
             Case{"{\"lastRtsProcessId\":1}", "missing field `schemaVersion`"},
             Case{"{\"schemaVersion\":8,\"lastVacuum\":null,\"lastVacuum\":null}", "duplicate field `lastVacuum`"},
             Case{"{\"schemaVersion\":\"8\"}", "invalid type: string \"8\", expected i64"},
             Case{"{\"schemaVersion\":8.5}", "invalid type: floating point `8.5`, expected i64"},
             Case{"{\"schemaVersion\":9223372036854775808}", "invalid value: integer `9223372036854775808`, expected i64"},
             Case{"{\"schemaVersion\":1,\"configFileRevision\":-1}", "invalid value: integer `-1`, expected u64"},
             Case{"{\"schemaVersion\":1,\"lastRtsId\":true}", "invalid type: boolean `true`, expected i64"},
             Case{"[0,0,0,8,null]", "invalid length 5, expected struct State with 6 elements"},
             Case{"[0,0,0,8,null,null,null]", "invalid length 7, expected struct State with 6 elements"},
             Case{"\"state\"", "invalid type: string \"state\", expected struct State"},
             Case{"null", "invalid type: null, expected struct State"},
         }) {
        SCOPED_TRACE(c.text);
        auto s = State::from_json_text(c.text);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().display(), c.error);
    }
    // Unknown keys may repeat; not-JSON is an error of its own.
    EXPECT_THAT(State::from_json_text("{\"x\":1,\"x\":2,\"schemaVersion\":1}"), IsOk());
    // One text stops before its closing brace, the other has a complete object followed by more;
    // both are refused.
    EXPECT_FALSE(State::from_json_text("{\"schemaVersion\":1").has_value());
    EXPECT_FALSE(State::from_json_text("{\"schemaVersion\":1} x").has_value());
}

class StateClient : public StoreFixture {};

TEST_F(StateClient, EmptyTableWarnsAndFails) {
    // Goes to the database directly, to reach a condition that saving through the client would not
    // leave behind.
    Raw(path).exec("delete from state");
    CaptureLog log;
    auto s = client::load_state(handle);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), "Query returned no rows");
    EXPECT_TRUE(log.contains(Level::Warn, "No state in the database"));
    // update_state writes nothing then.
    auto u = client::update_state(handle, [](State& st) { st.schema_version = 99; });
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().display(), "Query returned no rows");
    // The count shows that the failed update did not insert a row with version 99 either.
    EXPECT_EQ(Raw(path).one("select count(*) from state"), "0");
}

TEST_F(StateClient, NonTextDataIsTheColumnTypeErrorWithoutWarning) {
    // The row still exists, so this is not the empty-table case: the error names the column type
    // and no warning is logged.
    Raw(path).exec("update state set data = NULL");
    CaptureLog log;
    auto s = client::load_state(handle);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().display(), "Invalid column type Null at index: 0, name: data");
    EXPECT_TRUE(log.records().empty());
    auto u = client::update_state(handle, [](State& st) { st.schema_version = 99; });
    ASSERT_FALSE(u.has_value());
    // quote() turns SQL NULL into the text NULL, which shows that the row was left as it was.
    EXPECT_EQ(Raw(path).one("select quote(data) from state"), "NULL");
}

TEST_F(StateClient, TwoSavesLeaveOneRowHoldingTheSecond) {
    State s;
    s.schema_version = 8;
    s.config_file_revision = 1;
    ASSERT_THAT(client::save_state(handle, s), IsOk());
    // The largest u64 does not fit SQLite's signed 64-bit integers; it survives because the row
    // holds the state as JSON text.
    s.config_file_revision = UINT64_MAX;
    ASSERT_THAT(client::save_state(handle, s), IsOk());
    EXPECT_EQ(Raw(path).one("select count(*) from state"), "1");
    auto back = client::load_state(handle);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, s);
}

TEST_F(StateClient, UpdateKeepsFieldsAnotherHolderChanged) {
    // A copy from before the other holder's change. Saving it whole would erase revision 1,
    // whereas update_state applies the function to the row as it is now.
    State mine = *client::load_state(handle);
    // Another holder sets the revision meanwhile.
    ASSERT_THAT(client::update_state(handle, [](State& s) { s.config_file_revision = 1; }), IsOk());
    auto after = client::update_state(handle, [](State& s) { s.last_rts_process_id = 50; });
    ASSERT_THAT(after, IsOk());
    EXPECT_EQ(after->config_file_revision, 1u);
    EXPECT_EQ(after->last_rts_process_id, 50);
    EXPECT_EQ(*client::load_state(handle), *after);
    EXPECT_FALSE(mine.config_file_revision.has_value());
}

TEST_F(StateClient, SaveWaitsForTheStateWriteLock) {
    // Takes the lock the handle carries before the thread starts, so save_state cannot get in
    // first.
    std::unique_lock held(*handle.lock);
    std::atomic<bool> done{false};
    std::thread saver([&] {
        State s;
        s.schema_version = 8;
        EXPECT_THAT(client::save_state(handle, s), IsOk());
        done = true;
    });
    // The pause gives a save that ignored the lock time to finish and be noticed. A thread that
    // starts late leaves done false as well, so a slow machine does not fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done.load());
    // Must come before the join: the saver waits for this lock, and joining while holding it would
    // never return.
    held.unlock();
    saver.join();
    EXPECT_TRUE(done.load());
}
