// Many threads (more than the pool's connections) using every store
// operation at once.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// Runs sixteen threads against one database, each repeating the role picked by its index modulo
// eight, so every role has two threads and also competes with itself. Writers, cursors, pruning,
// merging, retention and vacuum overlap freely. Errors are collected in a shared list and
// successful inserts are added to atomic counters. After the join, the row counts in the file must
// equal those counters, which shows that no maintenance step lost or doubled a row.
TEST(DbConcurrentStress, SixteenThreadsEveryOperationSucceeds) {
#ifdef ZORV_SANITIZE
    const int rounds = 8;
#else
    const int rounds = 25;
#endif
    TempDir dir;
    auto path = dir / "data.db";
    auto db = open_ok(path);
    // Must come before the threads start, because five of the roles use these tables. They are
    // created through one handle and then used through all the others.
    ASSERT_THAT(client::create_temp_tables(db.handle()), IsOk());

    std::mutex failures_mutex;
    std::vector<std::string> failures;
    // Returns whether the call succeeded, so callers can count only real successes. The lock is
    // taken on failure alone, which leaves successful operations free to overlap.
    auto check = [&](const char* what, const auto& result) {
        if (!result) {
            std::lock_guard lock(failures_mutex);
            failures.push_back(fmt::format("{}: {}", what, result.error().display()));
        }
        return static_cast<bool>(result);
    };
    std::atomic<int> rts_inserted{0};
    std::atomic<int> users_streamed{0};
    std::atomic<int> memscans_streamed{0};
    std::atomic<int> vacuums{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            auto h = db.handle();  // each thread its own handle
            for (int k = 0; k < rounds; ++k) {
                switch (t % 8) {
                    case 0: {
                        State s;
                        s.schema_version = 8;
                        s.config_file_revision = static_cast<std::uint64_t>(k);
                        check("save_state", client::save_state(h, s));
                        check("update_state", client::update_state(h, [&](State& st) { st.last_rts_memscan_id = k; }));
                        break;
                    }
                    case 1: {
                        survey::process::SurveyProcess p;
                        p.process.path = "/usr/bin/stress";
                        // Thread and round make the command line unique, as in "stress 9 3", so
                        // exists should find nothing. If it did report a match, the insert would
                        // be skipped without being recorded as a failure.
                        p.process.commandLine = fmt::format("stress {} {}", t, k);
                        p.hashes.sha256 = std::string(64, '5');
                        auto e = agent_types::rts::process::exists(h, p);
                        // The order matters: the first check stops the dereference of a failed
                        // result, and the counter rises only after a successful insert.
                        if (check("exists", e) && !*e && check("insert", agent_types::rts::process::insert(h, p)))
                            ++rts_inserted;
                        break;
                    }
                    case 2: {
                        auto r = client::stream_in(h, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                            for (int j = 0; j < 10; ++j) {
                                auto u = survey::user::UserItem::create();
                                // Each name occurs once in the whole run, for example "u10-3-7",
                                // which lets the final query compare distinct names with the
                                // number streamed. The uid values do repeat between batches.
                                u.name = fmt::format("u{}-{}-{}", t, k, j);
                                u.uid = std::to_string(j);
                                u.accountId = u.name;
                                if (auto ok = survey::user::insert_temp_user(u, st); !ok) return ok;
                            }
                            return {};
                        });
                        // Counted after the whole batch has succeeded; the 10 must match the loop
                        // bound above.
                        if (check("stream users", r)) users_streamed += 10;
                        break;
                    }
                    case 3: {
                        survey::user::UserTempCursor users(h);
                        while (users.next()) {
                        }
                        // The loop ends on an error as well as at the last row, so the error has
                        // to be read afterwards. It is wrapped in a result because check expects
                        // one.
                        if (users.error()) check("user cursor", StoreResult<void>(std::unexpected(*users.error())));
                        survey::memscan::MemScanTempCursor scans(h);
                        while (scans.next()) {
                        }
                        if (scans.error()) check("memscan cursor", StoreResult<void>(std::unexpected(*scans.error())));
                        break;
                    }
                    case 4:
                        check("prune users", survey::user::prune_temp_users(h));
                        check("merge users", survey::user::merge_temp_users(h));
                        break;
                    case 5: {
                        auto r = client::stream_in(h, survey::memscan::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                            for (int j = 0; j < 5; ++j) {
                                survey::memscan::SurveyMemScan m;
                                // Gives each row its own pid: thread 13, round 24, row 4 becomes
                                // 1300244. The final count relies on pruning leaving all of these
                                // rows in place.
                                m.pid = static_cast<std::uint32_t>(t * 100000 + k * 10 + j);
                                m.bytes = std::string(4000, 'Q');
                                m.hashes.sha256.assign(1, 'h');
                                if (auto ok = survey::memscan::insert_temp_memscan(m, st); !ok) return ok;
                            }
                            return {};
                        });
                        if (check("stream memscans", r)) memscans_streamed += 5;
                        check("prune memscans", survey::memscan::prune_temp_memscans(h));
                        break;
                    }
                    case 6: {
                        // The totals at the end hold only if both retention calls keep the rows
                        // this test has just inserted.
                        check("retention", client::apply_retention_policy(h, 720));
                        check("rts retention", client::apply_rts_retention_policy(h, 720));
                        // With 25 rounds this is true for k 0, 5, 10, 15 and 20; with 8 rounds,
                        // for 0 and 5.
                        if (k % 5 == 0) {
                            for (int attempt = 0;; ++attempt) {
                                auto v = client::vacuum(h);
                                if (v) {
                                    ++vacuums;
                                    break;
                                }
                                // A vacuum can meet a lock held by another thread, so that one
                                // error is retried at once, up to 21 tries in total. The match is
                                // on the message text; any other wording, or a lock on the last
                                // try, is recorded as a failure.
                                if (v.error().display() != "database is locked" || attempt == 20) {
                                    check("vacuum", v);
                                    break;
                                }
                            }
                        }
                        break;
                    }
                    default:
                        // Nothing makes this wait for the first save, so loading must also succeed
                        // while no state has been stored.
                        check("load_state", client::load_state(h));
                        break;
                }
            }
        });
    }
    // Once all threads are joined, the failure list can be read without the mutex and the counters
    // are final.
    for (auto& t : threads) t.join();
    EXPECT_THAT(failures, testing::IsEmpty());
    EXPECT_GT(vacuums.load(), 0);

    Raw raw(path);
    EXPECT_EQ(raw.one("pragma integrity_check"), "ok");
    // A full run with no failures expects 2 threads times 25 rounds, or 50 rows here, then 500
    // users and 250 memory scans below.
    EXPECT_EQ(raw.one("select count(*) from rts_process"), std::to_string(rts_inserted.load()));
    EXPECT_EQ(raw.one("select count(*) from (select name from user_temp union select name from user)"),
              std::to_string(users_streamed.load()));
    EXPECT_EQ(raw.one("select count(*) from (select pid from memscan_temp)"), std::to_string(memscans_streamed.load()));
    auto state = client::load_state(db.handle());
    ASSERT_THAT(state, IsOk());
    // Both saving threads write 8 and the update changes a different field, so the value does not
    // depend on who saved last.
    EXPECT_EQ(state->schema_version, 8);
    // The threads' handles and cursors are gone by now, so a connection still in use would mean
    // that one was never returned to the pool.
    EXPECT_EQ(db.pool->stats().in_use, 0u);
}
