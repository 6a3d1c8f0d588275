// The state write lock: State saves, real-time process inserts and bulk
// inserts hold it; readers, prunes, merges and maintenance never take it.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using agent_types::db::Statement;
using agent_types::db::StoreResult;
using agent_types::db::state::State;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;

namespace {

// Checks the lock from both sides: writers must block while a test holds it, and other operations
// must finish regardless. Each operation runs on a second thread, because one that took the lock
// on the holding thread could never be released by it.
class StateWriteLock : public StoreFixture {
protected:

    // Runs `op` on another thread while this thread holds the lock; true when
    // it finished without the lock being released.
    bool finishes_while_locked(const std::function<bool()>& op) {
        std::unique_lock held(*handle.lock);
        auto f = std::async(std::launch::async, op);
        // Three seconds is an upper limit, not a delay: an operation that needs no lock ends the
        // wait as soon as it is done.
        bool finished = f.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        // Released before get(), which would otherwise wait forever for an operation blocked on
        // the lock.
        held.unlock();
        EXPECT_TRUE(f.get());
        return finished;
    }
};

}  // namespace

// Each writer must still be waiting after 200 ms and must then succeed once the lock is free.
TEST_F(StateWriteLock, WritersWaitForIt) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto user = survey::user::UserItem::create();
    user.name = "alice";
    // save_state comes first, so a State row exists by the time update_state loads it.
    const std::vector<std::pair<std::string, std::function<bool()>>> writers{
        {"save_state", [&] { State s; s.schema_version = 8; return client::save_state(handle, s).has_value(); }},
        {"update_state", [&] { return client::update_state(handle, [](State& s) { s.config_file_revision = 3; }).has_value(); }},
        {"rts insert", [&] { return agent_types::rts::process::insert(handle, bash_process()).has_value(); }},
        {"stream_in", [&] {
             return client::stream_in(handle, survey::user::insert_temp_sql(), [&](Statement& st) {
                        return survey::user::insert_temp_user(user, st);
                    }).has_value();
         }},
    };
    for (const auto& [name, op] : writers) {
        SCOPED_TRACE(name);
        std::unique_lock held(*handle.lock);
        auto f = std::async(std::launch::async, op);
        // A timeout means the writer has not returned; `ready` would mean it finished despite the
        // held lock.
        EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        held.unlock();
        EXPECT_TRUE(f.get());
    }
}

TEST_F(StateWriteLock, StreamInHoldsItUntilItReturns) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    auto user = survey::user::UserItem::create();
    user.name = "alice";
    bool free_inside = true;
    auto r = client::stream_in(handle, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
        // The attempt is made from another thread because try_lock by a thread that already owns a
        // standard mutex is undefined. get() waits for the answer while stream_in is still inside
        // this callback.
        free_inside = std::async(std::launch::async, [&] {
                          if (!handle.lock->try_lock()) return false;
                          // Undoes a successful attempt, so the test itself does not leave the
                          // lock taken.
                          handle.lock->unlock();
                          return true;
                      }).get();
        return survey::user::insert_temp_user(user, st);
    });
    ASSERT_THAT(r, IsOk());
    EXPECT_FALSE(free_inside);
    // Once stream_in has returned, the lock must be free again; the unlock below balances this
    // try_lock.
    EXPECT_TRUE(handle.lock->try_lock());
    handle.lock->unlock();
}

// Runs each operation with the lock held throughout, and requires it both to finish in time and to
// succeed.
TEST_F(StateWriteLock, ReadersAndMaintenanceTakeNone) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    const std::vector<std::pair<std::string, std::function<bool()>>> others{
        {"load_state", [&] { return client::load_state(handle).has_value(); }},
        {"exists", [&] { return agent_types::rts::process::exists(handle, bash_process()).has_value(); }},
        {"user cursor", [&] {
             // An empty result without an error shows that the cursor reached its end and did not
             // merely fail to read.
             survey::user::UserTempCursor c(handle);
             return !c.next().has_value() && !c.error().has_value();
         }},
        {"rts memscan cursor", [&] {
             agent_types::rts::memscan::RtsMemScanCursor c(handle);
             return !c.next().has_value() && !c.error().has_value();
         }},
        {"prune and merge", [&] {
             return survey::user::prune_temp_users(handle).has_value() &&
                    survey::event::merge_temp_events(handle).has_value();
         }},
        {"retention", [&] {
             return client::apply_retention_policy(handle, 720).has_value() &&
                    client::apply_rts_retention_policy(handle, 720).has_value();
         }},
        {"vacuum", [&] { return client::vacuum(handle).has_value(); }},
        {"create and drop", [&] {
             // Placed last because it drops the temp tables that the cursor, prune and merge
             // entries work on.
             return client::create_temp_tables(handle).has_value() && client::drop_temp_tables(handle).has_value();
         }},
    };
    for (const auto& [name, op] : others) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(finishes_while_locked(op));
    }
}
