// Sixteen threads (more than the pool's ten connections) using the store at
// once: State saves and updates, real-time existence checks and inserts,
// temp batches, cursor walks, prune and merge, retention and VACUUM. Every
// operation must succeed and every committed row must be there afterwards.
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
namespace rts = agent_types::rts;
using agent_types::db::DbHandle;
using agent_types::db::Statement;
using agent_types::db::StoreError;
using agent_types::db::StoreResult;
using agent_types::db::state::State;

namespace {

// The expected totals at the end follow from these numbers: in a round each thread runs each of
// the OPERATIONS cases once, so OPERATIONS must equal the number of cases in `run_thread`. BATCH
// must stay at or below 100, or the uids built in `account` run into those of the next step.
constexpr int THREADS = 16;
constexpr int BATCH = 40;
constexpr int OPERATIONS = 8;
#ifdef ZORV_SANITIZE
constexpr int ROUNDS = 2;
#else
constexpr int ROUNDS = 4;
#endif

// The hash text is what keeps records apart: thread 3, step 9 gives "t3s9". Pids can repeat:
// thread 0 with step 1007 and thread 10 with step 7 both get 11007.
survey::process::SurveyProcess rts_record(int thread, int step) {
    survey::process::SurveyProcess p;
    p.process.path = fmt::format("/usr/bin/worker{}", thread);
    p.process.pid = static_cast<std::uint32_t>(10000 + thread * 100 + step);
    p.process.commandLine = fmt::format("worker --step {}", step);
    p.hashes.sha256 = fmt::format("t{}s{}", thread, step);
    p.realTime = true;
    return p;
}

survey::user::UserItem account(int thread, int step, int k) {
    auto u = survey::user::UserItem::create();
    u.name = fmt::format("user-{}-{}-{}", thread, step, k);
    // Thread 3, step 5, k 7 gives 100000 + 30000 + 500 + 7 = 130507. The digits stay separate
    // while step and k are below 100; the highest step here is 31.
    u.uid = std::to_string(100000 + thread * 10000 + step * 100 + k);
    u.accountId = "acc-" + u.name;
    u.comment = std::string(200, static_cast<char>('a' + thread));
    return u;
}

// One object is shared by all worker threads. Operations record failures as text instead of
// stopping, so a thread goes on to its next operation, and success counters move only after the
// store has reported success. The test compares those counters with the rows it finds.
class Stress {
public:
    explicit Stress(DbHandle handle) : handle_(std::move(handle)) {}

    void run_thread(int thread) {
        for (int round = 0; round < ROUNDS; ++round) {
            for (int i = 0; i < OPERATIONS; ++i) {
                // Steps number a thread's operations without repeats: round 2, i 3 gives 19.
                // Record hashes and account names are unique because of this.
                int step = round * OPERATIONS + i;
                // Each thread starts at a different operation, so every kind
                // runs beside every other.
                switch ((thread + i) % OPERATIONS) {
                    case 0: save_and_update_state(thread, step); break;
                    case 1: rts_exists_and_insert(thread, step); break;
                    case 2: stream_batch(thread, step); break;
                    case 3: walk_cursors(); break;
                    case 4: prune_and_merge(); break;
                    case 5: retention(); break;
                    case 6: vacuum(); break;
                    // A second insert per round, with steps from 1000 up, so the expected number
                    // of real-time rows is doubled.
                    case 7: rts_exists_and_insert(thread, step + 1000); break;
                }
            }
        }
    }

    // Ends the run: prune and merge what the last batches left, then prune
    // again so `user_temp` is empty.
    void finish() {
        prune_and_merge();
        // Merging copies rows but leaves them in `user_temp`. Now that they are in `user` too,
        // this prune can remove them.
        expect_ok("final prune", survey::user::prune_temp_users(handle_));
    }

    // Returns a copy made under the lock, so the caller can read it without holding the mutex.
    std::vector<std::string> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    int rts_inserted() const { return rts_inserted_; }
    int accounts_streamed() const { return accounts_streamed_; }
    int vacuums() const { return vacuums_; }
    int cursor_rows() const { return cursor_rows_; }

private:
    template <class T>
    bool expect_ok(const std::string& what, const StoreResult<T>& r) {
        if (r) return true;
        fail(what + ": " + r.error().display());
        return false;
    }
    void fail(const std::string& text) {
        std::lock_guard lock(mutex_);
        failures_.push_back(text);
    }

    void save_and_update_state(int thread, int step) {
        State s;
        s.schema_version = 8;
        s.last_rts_memscan_id = thread * 1000 + step;
        s.config_file_revision = static_cast<std::uint64_t>(step);
        expect_ok("save_state", client::save_state(handle_, s));
        // All threads write the same State row, so this may load what another thread has just
        // saved. Only the schema version can be checked, because every save here stores 8.
        auto loaded = client::load_state(handle_);
        if (expect_ok("load_state", loaded) && loaded->schema_version != 8) fail("load_state: schema version changed");
        auto updated = client::update_state(handle_, [&](State& st) { st.config_file_revision = 1000000 + step; });
        expect_ok("update_state", updated);
    }

    void rts_exists_and_insert(int thread, int step) {
        auto record = rts_record(thread, step);
        auto before = rts::process::exists(handle_, record);
        // `*before` may be read only when the call succeeded, hence the early return.
        if (!expect_ok("exists", before)) return;
        if (*before) fail("exists found a record never inserted: " + record.hashes.sha256);
        if (!expect_ok("insert", rts::process::insert(handle_, record))) return;
        ++rts_inserted_;
        // Retention may run on another thread between the insert and this check, so a fresh row
        // has to outlast it.
        auto after = rts::process::exists(handle_, record);
        if (expect_ok("exists after insert", after) && !*after) fail("inserted record not found: " + record.hashes.sha256);
    }

    void stream_batch(int thread, int step) {
        auto r = client::stream_in(handle_, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            for (int k = 0; k < BATCH; ++k) {
                // The first failed insert ends the batch and hands its error to `stream_in`.
                if (auto ok = survey::user::insert_temp_user(account(thread, step, k), st); !ok) return ok;
            }
            return {};
        });
        // Counts the whole batch or nothing, since a failed `stream_in` keeps none of its rows.
        if (expect_ok("stream_in", r)) accounts_streamed_ += BATCH;
    }

    void walk_cursors() {
        survey::user::UserTempCursor users(handle_);
        // Starts below zero so that a first position of 0 passes. Positions must strictly rise, so
        // a row returned twice is reported as well.
        std::int64_t last = -1;
        int n = 0;
        while (auto u = users.next()) {
            if (users.position() <= last) fail("user cursor went backwards");
            last = users.position();
            if (u->name.rfind("user-", 0) != 0) fail("user cursor returned a foreign row: " + u->name);
            ++n;
        }
        // `next` returns nothing both at the end and on an error; only `error` tells the two
        // apart.
        if (users.error()) fail("user cursor: " + users.error()->display());
        rts::memscan::RtsMemScanCursor findings(handle_);
        while (findings.next()) {
        }
        if (findings.error()) fail("rts memscan cursor: " + findings.error()->display());
        cursor_rows_ += n;
    }

    // Prune-then-merge pairs run one at a time: merge copies every temp row,
    // so two interleaved pairs would merge one batch twice.
    void prune_and_merge() {
        // This needs a mutex of its own: `expect_ok` may call `fail`, which locks `mutex_` while
        // this one is held, and a std::mutex cannot be locked twice by one thread.
        std::lock_guard lock(merge_mutex_);
        // Without a successful prune, merging would copy accounts already in `user` a second time.
        if (!expect_ok("prune_temp_users", survey::user::prune_temp_users(handle_))) return;
        expect_ok("merge_temp_users", survey::user::merge_temp_users(handle_));
    }

    void retention() {
        expect_ok("apply_retention_policy", client::apply_retention_policy(handle_, 720));
        expect_ok("apply_rts_retention_policy", client::apply_rts_retention_policy(handle_, 720));
        // Runs while batches are stored, so it must leave existing temp rows alone; the final
        // count of `user` expects every streamed account.
        expect_ok("create_temp_tables", client::create_temp_tables(handle_));
    }

    // VACUUM fails with "database is locked" while others write; retried.
    void vacuum() {
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto r = client::vacuum(handle_);
            if (r) {
                ++vacuums_;
                return;
            }
            // Only a busy store is worth another try. The pauses add up to at most 2 s (200 times
            // 10 ms), besides the time spent in the calls.
            if (!r.error().is_busy()) {
                fail("vacuum: " + r.error().display());
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fail("vacuum: still locked after 200 attempts");
    }

    DbHandle handle_;
    mutable std::mutex mutex_;
    std::mutex merge_mutex_;
    std::vector<std::string> failures_;
    std::atomic<int> rts_inserted_{0};
    std::atomic<int> accounts_streamed_{0};
    std::atomic<int> vacuums_{0};
    std::atomic<int> cursor_rows_{0};
};

// A directory on tmpfs when there is one. Commits there cost no disk flush,
// so lock waits stay far below the 5 s busy time-out however busy the disk
// the other tests share is: on a slow disk sixteen writers queueing for the
// lock can wait past it and get "database is locked", which would hide the
// faults this test looks for.
class MemoryDir {
public:
    MemoryDir() {
        std::string tmpl = "/dev/shm/zorv-db-stress-XXXXXX";
        // mkdtemp overwrites the X's in place, so `tmpl` holds the real directory name afterwards.
        if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(tmpl.data()) != nullptr) {
            path_ = tmpl;
        } else {
            fallback_ = std::make_unique<TempDir>();
            path_ = fallback_->path();
        }
    }
    ~MemoryDir() {
        // Without a fallback this object made the directory and must remove it. The error_code
        // overload keeps a failed removal from throwing out of the destructor.
        if (!fallback_) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    std::unique_ptr<TempDir> fallback_;
};

}  // namespace

TEST(DbConcurrentStress, SixteenThreadsShareTheStore) {
    // Declared first, so it is destroyed last, after the pool and the raw connection that use its
    // files.
    MemoryDir dir;
    auto path = dir / "data.db";
    auto options = options_for(path);
    // Replaces the short time-out from `options_for`: with sixteen threads on ten connections,
    // some have to wait for a free one.
    options.pool = agent_types::db::PoolSettings{};  // ten connections, 30 s wait
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    DbHandle handle = db->handle();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());

    CaptureLog log;
    Stress stress(handle);
    std::vector<std::thread> threads;
    // `t` is captured by value because the loop goes on changing it; `stress` by reference, which
    // holds because all threads are joined below.
    for (int t = 0; t < THREADS; ++t) threads.emplace_back([&stress, t] { stress.run_thread(t); });
    for (auto& t : threads) t.join();
    stress.finish();

    auto failures = stress.failures();
    // The message is evaluated only when the check fails, so `front` is not called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
    for (const auto& r : log.records()) {
        EXPECT_GT(r.level, Level::Warn) << r.target << ": " << r.message;
    }

    const int rounds_per_op = ROUNDS;
    // With 4 rounds: 16 * 4 * 2 = 128 records, 16 * 4 * 40 = 2560 accounts and 64 vacuums; with 2
    // rounds, half of each.
    EXPECT_EQ(stress.rts_inserted(), THREADS * rounds_per_op * 2);
    EXPECT_EQ(stress.accounts_streamed(), THREADS * rounds_per_op * BATCH);
    EXPECT_EQ(stress.vacuums(), THREADS * rounds_per_op);

    Raw raw(path);
    EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.one("select count(*) from rts_process"), std::to_string(stress.rts_inserted()));
    EXPECT_EQ(raw.one("select count(distinct sha256) from rts_process"), std::to_string(stress.rts_inserted()));
    EXPECT_EQ(raw.one("select count(*) from user"), std::to_string(stress.accounts_streamed()));
    // The total alone could hide one lost account behind one merged twice; the distinct count
    // rules that out.
    EXPECT_EQ(raw.one("select count(distinct accountid) from user"), std::to_string(stress.accounts_streamed()));
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
    EXPECT_EQ(raw.one("select count(*) from state"), "1");

    auto state = client::load_state(handle);
    ASSERT_THAT(state, IsOk());
    EXPECT_EQ(state->schema_version, 8);
    // Which thread wrote last varies from run to run, so only the presence of a revision is
    // checked.
    EXPECT_TRUE(state->config_file_revision.has_value());
}
