// Every store operation when no pooled connection comes in time: it returns
// the pool's error, releases the state write lock and records no query time.
#include <gtest/gtest.h>

#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_types::db::Statement;
using agent_types::db::StoreResult;
using agent_types::db::state::State;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;

// Takes ten connections from the pool and keeps them, so each operation in the case table has to
// wait for one and time out. The cases turn their differently typed results into text, which lets
// one loop compare them all with the pool's message and then test the state lock. A cursor is
// tried in the same condition. At the end one connection goes back, and two operations must
// succeed with it. The setup that needs a connection itself, opening the database and creating the
// temporary tables, has to come before the pool is emptied.
TEST(PoolExhausted, EveryOperationReturnsThePoolsError) {
    TempDir dir;
    auto options = options_for(dir / "data.db");
    // Kept short because the waits add up: 16 cases and the cursor at 200 ms each take about 3.4
    // seconds.
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    auto handle = db->handle();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());

    // The connections stay out of the pool for as long as they sit in this vector. Destroying one
    // gives it back.
    std::vector<agent_types::db::PooledConnection> held;
    for (int i = 0; i < 10; ++i) {
        auto c = client::get_connection(handle);
        ASSERT_THAT(c, IsOk()) << i;
        held.push_back(std::move(*c));
    }

    // Used twice: for the cases that must fail, and for the insert that must succeed at the end.
    agent_types::survey::process::SurveyProcess p;
    p.process.path = "/usr/bin/bash";
    p.process.commandLine = "bash";
    // Generic so that it accepts results with and without a value. An operation that unexpectedly
    // succeeds yields "ok", which cannot equal the pool's message.
    auto error_of = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().display(); };
    const std::string pool_error = "timed out waiting for connection";

    // Opened after the setup, so the checks for absent messages cover just the cases below.
    CaptureLog log;
    struct Case {
        std::string name;
        std::function<std::string()> run;
    };
    const std::vector<Case> cases{
        {"get_connection", [&] { return error_of(client::get_connection(handle)); }},
        {"load_state", [&] { return error_of(client::load_state(handle)); }},
        {"save_state", [&] { return error_of(client::save_state(handle, State{})); }},
        {"update_state", [&] { return error_of(client::update_state(handle, [](State&) {})); }},
        {"exists", [&] { return error_of(agent_types::rts::process::exists(handle, p)); }},
        {"insert", [&] { return error_of(agent_types::rts::process::insert(handle, p)); }},
        {"stream_in", [&] {
             // The callback reports success at once, so the error seen here cannot come from it.
             return error_of(client::stream_in(handle, survey::user::insert_temp_sql(),
                                               [](Statement&) -> StoreResult<void> { return {}; }));
         }},
        {"apply_retention_policy", [&] { return error_of(client::apply_retention_policy(handle, 720)); }},
        {"apply_rts_retention_policy", [&] { return error_of(client::apply_rts_retention_policy(handle, 720)); }},
        {"vacuum", [&] { return error_of(client::vacuum(handle)); }},
        {"create_temp_tables", [&] { return error_of(client::create_temp_tables(handle)); }},
        {"drop_temp_tables", [&] { return error_of(client::drop_temp_tables(handle)); }},
        {"clear_leftover_temp_rows", [&] { return error_of(client::clear_leftover_temp_rows(handle)); }},
        {"prune_temp_users", [&] { return error_of(survey::user::prune_temp_users(handle)); }},
        {"merge_temp_events", [&] { return error_of(survey::event::merge_temp_events(handle)); }},
        {"prune_temp_memscans", [&] { return error_of(survey::memscan::prune_temp_memscans(handle)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The text must match exactly, so an operation may not wrap the pool's error in words of
        // its own.
        EXPECT_EQ(c.run(), pool_error);
        // Nothing keeps the state write lock after a failure.
        ASSERT_TRUE(handle.lock->try_lock());
        // Must be released before the next case, or an operation that needs the state write lock
        // would wait for this test. The assertion above stops the test if the lock was not
        // obtained, so this never unlocks a lock held elsewhere.
        handle.lock->unlock();
    }
    // No connection, no timing.
    EXPECT_TRUE(handle.metrics.query_times().empty());
    // These three lines report finished work, so none may appear when the retention or vacuum call
    // failed.
    EXPECT_FALSE(log.contains(Level::Debug, "Retention policy applied"));
    EXPECT_FALSE(log.contains(Level::Debug, "RTS retention policy applied"));
    EXPECT_FALSE(log.contains(Level::Debug, "Database maintenance complete"));

    // A cursor ends and keeps the error, logged at WARN.
    survey::user::UserTempCursor cursor(handle);
    // An empty result means either the end of the rows or a failure, and only error() tells which.
    EXPECT_FALSE(cursor.next().has_value());
    ASSERT_TRUE(cursor.error().has_value());
    EXPECT_EQ(cursor.error()->display(), pool_error);
    EXPECT_TRUE(log.contains(Level::Warn, "Cannot fetch next user: " + pool_error));

    // Once a connection is back, the operations work again.
    held.pop_back();
    // One free connection is enough for both calls, because the first returns it before the second
    // asks. If it were kept, the insert would time out.
    EXPECT_THAT(client::load_state(handle), IsOk());
    EXPECT_THAT(agent_types::rts::process::insert(handle, p), IsOk());
    // The map was empty before, so this entry shows that timing is recorded again once a statement
    // has really run.
    EXPECT_EQ(handle.metrics.query_times().count("rtsProcess"), 1u);
}
