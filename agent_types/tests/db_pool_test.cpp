// The connection pool: filling, waiting, hygiene on return, the reaper and
// the time binder.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "agent_types/db/connection.hpp"
#include "agent_types/db/metrics.hpp"
#include "agent_types/db/pool.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

using namespace agent_types::db;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using support::testing::TempDir;

namespace {

// Stands still between calls to advance(), because the steady clock is read only once, at
// construction. A test can thus make connections minutes old without waiting, while sleeps and
// thread timing still run on real time.
class FakeClock final : public PoolClock {
public:
    std::chrono::steady_clock::time_point now() const override { return base_ + offset_.load(); }
    // The load and the store are two steps, so this relies on a single thread advancing the clock.
    // The tests call it from the test thread only.
    void advance(std::chrono::milliseconds d) { offset_ = offset_.load() + d; }

private:
    std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
    // Atomic so that now() can be read on another thread while the test moves the time.
    std::atomic<std::chrono::milliseconds> offset_{std::chrono::milliseconds(0)};
};

// Settings for tests that may run into the checkout time-out: 500 ms keeps a failing get() short.
// Fields not set here keep their defaults.
PoolSettings quick(std::size_t size = 10) {
    PoolSettings s;
    s.max_size = size;
    s.connection_timeout = std::chrono::milliseconds(500);
    return s;
}

}  // namespace

TEST(DbPool, FillsWithItsConnectionsOnWorkerThreads) {
    TempDir dir;
    auto pool = Pool::create(dir / "p.db", quick());
    // The exact counts below hold only once filling has finished, so the test waits before it
    // reads them.
    ASSERT_THAT(pool->wait_filled(std::chrono::seconds(5)), IsOk());
    auto s = pool->stats();
    EXPECT_EQ(s.idle, 10u);
    EXPECT_EQ(s.opened_total, 10u);
    auto c = pool->get();
    ASSERT_THAT(c, IsOk());
    // The connection counts as in use for as long as c holds it, so this has to be read while c is
    // alive.
    EXPECT_EQ(pool->stats().in_use, 1u);
    auto v = (*c)->query_int64("select 40 + 2");
    ASSERT_THAT(v, IsOk());
    EXPECT_EQ(*v, 42);
}

TEST(DbPool, AnEleventhCallerWaitsAndTimesOut) {
    TempDir dir;
    auto pool = Pool::create(dir / "p.db", quick());
    ASSERT_THAT(pool->wait_filled(std::chrono::seconds(5)), IsOk());
    std::vector<PooledConnection> held;
    // Each connection is moved out of its temporary result into the vector. Left in the temporary,
    // it would go back at the end of the statement and the pool would never run dry.
    for (int i = 0; i < 10; ++i) held.push_back(std::move(*pool->get()));
    auto start = std::chrono::steady_clock::now();
    auto eleventh = pool->get();
    ASSERT_FALSE(eleventh.has_value());
    // No open has failed here, so the message ends without a cause. The test with the failing
    // opener sees the same text followed by the SQLite error.
    EXPECT_EQ(eleventh.error().display(), "timed out waiting for connection");
    // The bound sits 50 ms under the 500 ms time-out to leave room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    // A connection handed back serves a waiter.
    std::thread giver([&] {
        // 100 ms is well inside the 500 ms that get() waits, so the connection normally comes back
        // while the main thread is already blocked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.pop_back();
    });
    auto waited = pool->get();
    // Joined before held goes out of scope, since the thread works on that vector by reference.
    giver.join();
    EXPECT_THAT(waited, IsOk());
}

TEST(DbPool, ConnectionErrorsAreLoggedAndNamedInTheTimeout) {
    TempDir dir;
    CaptureLog log;
    auto s = quick(2);
    // Replaces the real opener, so each attempt fails the same way and get() can end only by
    // timing out.
    s.open = [](const std::filesystem::path&) -> std::expected<Connection, SqliteError> {
        return std::unexpected(SqliteError::from_code(14, "unable to open database file"));
    };
    auto pool = Pool::create(dir / "p.db", s);
    auto c = pool->get();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().display(), "timed out waiting for connection: unable to open database file");
    EXPECT_TRUE(log.contains(support::log::Level::Error, "Could not open database connection: unable to open database file"));
}

TEST(DbPool, ReturnedConnectionHasNoOpenTransaction) {
    TempDir dir;
    CaptureLog log;
    // With a single slot, the second get() cannot be served by some other idle connection that
    // never had a transaction.
    auto pool = Pool::create(dir / "p.db", quick(1));
    {
        auto c = pool->get();
        ASSERT_THAT(c, IsOk());
        // The table is created before BEGIN and so commits by itself. The rollback removes only
        // the insert, which is why the count below is 0 and not a "no such table" error.
        ASSERT_THAT((*c)->execute_batch("create table t (x integer); BEGIN; insert into t values (1);"), IsOk());
        EXPECT_TRUE((*c)->in_transaction());
    }
    // Checked right after the scope ends, so the rollback and its log line must be done by the
    // time the handle's destructor returns.
    EXPECT_TRUE(log.contains(support::log::Level::Warn,
                             "A database connection came back with an open transaction; rolled back"));
    auto c = pool->get();
    ASSERT_THAT(c, IsOk());
    EXPECT_FALSE((*c)->in_transaction());
    EXPECT_EQ(*(*c)->query_int64("select count(*) from t"), 0);
}

TEST(DbPool, ReaperRetiresOldAndIdleConnectionsAndRefills) {
    TempDir dir;
    auto clock = std::make_shared<FakeClock>();
    auto s = quick(4);
    s.clock = clock;
    s.reaper_interval = std::chrono::milliseconds(20);
    auto pool = Pool::create(dir / "p.db", s);
    ASSERT_THAT(pool->wait_filled(std::chrono::seconds(5)), IsOk());
    // Real time for several 20 ms reaper rounds while the fake clock stands still: the reaper runs
    // but must find nothing to retire.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pool->stats().opened_total, 4u);  // nothing is old yet

    clock->advance(std::chrono::minutes(10));  // idle time-out
    // Polls for at most about 2 s (200 times 10 ms), so a reaper that does nothing fails the
    // checks below instead of hanging the test.
    for (int i = 0; i < 200 && pool->stats().opened_total < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto st = pool->stats();
    // All four idle connections are retired and replaced: 4 opened at first plus 4 new ones is 8,
    // with 4 closed.
    EXPECT_EQ(st.opened_total, 8u);
    EXPECT_EQ(st.closed_total, 4u);
    ASSERT_THAT(pool->wait_filled(std::chrono::seconds(5)), IsOk());

    // A connection in use past its lifetime is retired when it comes back.
    auto c = pool->get();
    ASSERT_THAT(c, IsOk());
    // This ages the three idle connections as well as the one in c. All four of the second batch
    // get replaced, which takes opened_total from 8 to 12.
    clock->advance(std::chrono::minutes(31));
    // Assigning an empty handle destroys the held one, and that is what gives the connection back.
    c = PooledConnection();
    for (int i = 0; i < 200 && pool->stats().opened_total < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool->stats().opened_total, 12u);
    EXPECT_EQ(pool->stats().idle, 4u);
}

TEST(DbPool, WorkersStopWhenTheLastHolderLetsGo) {
    TempDir dir;
    // Watches the pool without owning it, so the expiry checks see only what the other holders do.
    std::weak_ptr<Pool> weak;
    PooledConnection kept;
    {
        auto pool = Pool::create(dir / "p.db", quick(2));
        weak = pool;
        // Moved to the outer scope so that it outlives the local shared_ptr. From the closing
        // brace on, the checked-out connection is what keeps the pool alive.
        kept = std::move(*pool->get());
    }
    EXPECT_FALSE(weak.expired());  // the checked-out connection holds it
    kept = PooledConnection();
    // Expired at once, with no waiting: a worker thread that kept a shared_ptr of its own would
    // make this fail.
    EXPECT_TRUE(weak.expired());
}

TEST(DbTimeBinder, UtcTextWithFractionRule) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    const std::int64_t t = 1641232510;  // 2022-01-03 17:55:10 UTC
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 250000000 ns
    // gives .250, 250001000 gives .250001 and 250000001 needs all nine.
    for (const Case& c : {Case{0, "2022-01-03 17:55:10+00:00"}, Case{250000000, "2022-01-03 17:55:10.250+00:00"},
                          Case{250001000, "2022-01-03 17:55:10.250001+00:00"},
                          Case{250000001, "2022-01-03 17:55:10.250000001+00:00"}}) {
        EXPECT_EQ(time_parameter_text(support::UtcTime::from_unix(t, c.nanos)), c.text);
    }
    TempDir dir;
    auto conn = Connection::open(dir / "t.db");
    ASSERT_THAT(conn, IsOk());
    // SQLite compares these as text. The bound value starts with the same 19 characters that
    // datetime() returns and goes on with ".250+00:00", so it sorts after the plain form and both
    // comparisons yield 1.
    auto stmt = conn->prepare("select ?1 >= datetime(?1), ?2 is null, substr(?1, 1, 19) = datetime(?1)");
    ASSERT_THAT(stmt, IsOk());
    ASSERT_THAT(stmt->bind_time(1, support::UtcTime::from_unix(t, 250000000)), IsOk());
    // An absent time is bound as SQL NULL, which the second column confirms.
    ASSERT_THAT(stmt->bind_time(2, std::nullopt), IsOk());
    ASSERT_THAT(stmt->step(), IsOkAnd(true));
    EXPECT_EQ(stmt->column_int64(0), 1);
    EXPECT_EQ(stmt->column_int64(1), 1);
    EXPECT_EQ(stmt->column_int64(2), 1);
}

TEST(QueryTimer, RunningAverageHalvesEachSample) {
    SharedMetrics metrics;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 3; ++i) {
        auto timer = QueryTimer::start_at("rtsProcess", t0);
        // Start and finish are passed in as time points, so the samples are exact and nothing
        // sleeps.
        QueryTimer::finish_at(metrics, timer, t0 + std::chrono::microseconds(40'900));
        seen.push_back(metrics.query_times().at("rtsProcess"));
    }
    // Each sample is cut to whole milliseconds (40.9 becomes 40), added to the old average and
    // halved, starting from 0: (0+40)/2 = 20, (20+40)/2 = 30, (30+40)/2 = 35.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{20, 30, 35}));
    // A sample under one millisecond counts as 0 and pulls the average down.
    QueryTimer::finish_at(metrics, QueryTimer::start_at("rtsProcess", t0), t0 + std::chrono::microseconds(999));
    // (35 + 0) / 2 is 17 in integer division.
    EXPECT_EQ(metrics.query_times().at("rtsProcess"), 17u);
    // The sum saturates instead of wrapping.
    metrics.record_query_time("big", UINT64_MAX);
    metrics.record_query_time("big", UINT64_MAX);
    // The first call leaves UINT64_MAX / 2. The second sum is capped at UINT64_MAX and halved to
    // the same value; a wrapped sum would have come out at about half of that.
    EXPECT_EQ(metrics.query_times().at("big"), UINT64_MAX / 2);
    // Copies share the table.
    SharedMetrics copy = metrics;
    copy.record_query_time("other", 10);
    // Written through the copy and read through the original: (0 + 10) / 2 = 5.
    EXPECT_EQ(metrics.query_times().at("other"), 5u);
}

TEST(DbConnection, OpenFlagsAndNoInitialisation) {
    TempDir dir;
    auto path = dir / "data.db";
    auto c = Connection::open(path);
    ASSERT_THAT(c, IsOk());
    // Created when missing, read-write, no mutex of its own.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(sqlite3_db_readonly(c->raw(), "main"), 0);
    // With no mutex in SQLite itself, callers must keep two threads from using one connection at
    // the same time.
    EXPECT_EQ(sqlite3_db_mutex(c->raw()), nullptr);
    // No pragma: SQLite's rollback journal with synchronous FULL.
    EXPECT_EQ(*c->query_int64("PRAGMA synchronous"), 2);
    auto mode = c->prepare("PRAGMA journal_mode");
    ASSERT_THAT(mode, IsOk());
    ASSERT_THAT(mode->step(), IsOkAnd(true));
    EXPECT_EQ(*mode->column_text(0), "delete");
    // URI names are accepted.
    auto ro = Connection::open("file:" + path.string() + "?mode=ro");
    ASSERT_THAT(ro, IsOk());
    EXPECT_EQ(sqlite3_db_readonly(ro->raw(), "main"), 1);
}

TEST(DbConnection, OpensWithTheFlagsGivenAndNothingMore) {
    TempDir dir;
    const auto path = dir / "data.db";
    {
        auto setup = Connection::open(path);
        ASSERT_THAT(setup, IsOk());
        ASSERT_THAT(setup->execute_batch("create table t (x integer); insert into t values (7)"), IsOk());
    }
    std::filesystem::create_symlink(path, dir / "link.db");
    // The caller's flags replace the defaults. Without SQLITE_OPEN_CREATE and SQLITE_OPEN_URI, a
    // missing file stays missing and a "file:" name is taken as a plain path.
    const int read_only = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    struct Case {
        std::string name;
        std::string path;
        int flags;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"the file, read-only", path.string(), read_only, true},
        {"a link to it, not followed", (dir / "link.db").string(), read_only, false},
        {"a missing file, not created", (dir / "missing.db").string(), read_only, false},
        {"a URI name without SQLITE_OPEN_URI", "file:" + path.string() + "?mode=rw", read_only, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = Connection::open(c.path, c.flags);
        ASSERT_EQ(conn.has_value(), c.opens);
        if (!c.opens) continue;
        EXPECT_EQ(sqlite3_db_readonly(conn->raw(), "main"), 1);
        EXPECT_THAT(conn->query_int64("select x from t"), IsOkAnd(7));
        // The statement is valid SQL on an existing table, so it is the read-only open that makes
        // it fail.
        EXPECT_FALSE(conn->execute("insert into t values (8)").has_value());
    }
    // A failed open must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(DbConnection, AConnectionOpenedWithOtherFlagsStillWaitsForALock) {
    TempDir dir;
    const auto path = dir / "data.db";
    auto holder = Connection::open(path);
    ASSERT_THAT(holder, IsOk());
    ASSERT_THAT(holder->execute_batch("create table t (x integer); insert into t values (1)"), IsOk());
    auto reader = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
    ASSERT_THAT(reader, IsOk());
    // In rollback-journal mode an exclusive transaction shuts out readers too, so the count below
    // cannot start before the COMMIT.
    ASSERT_THAT(holder->execute_batch("BEGIN EXCLUSIVE; insert into t values (2)"), IsOk());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)holder->execute_batch("COMMIT");
    });
    const auto start = std::chrono::steady_clock::now();
    auto count = reader->query_int64("select count(*) from t");
    // Taken before the join, so it measures the query alone.
    const auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    // It waited for the writer instead of failing with "database is locked".
    EXPECT_THAT(count, IsOkAnd(2));
    // The clock starts after the releasing thread does, so the measured wait can fall a little
    // short of 300 ms.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
}

TEST(DbConnection, BusyTimeOutIsFiveSeconds) {
    TempDir dir;
    auto path = dir / "data.db";
    auto holder = Connection::open(path);
    auto waiter = Connection::open(path);
    ASSERT_THAT(holder, IsOk());
    ASSERT_THAT(waiter, IsOk());
    ASSERT_THAT(holder->execute_batch("create table t (x integer)"), IsOk());
    ASSERT_THAT(holder->execute_batch("BEGIN EXCLUSIVE"), IsOk());
    std::atomic<bool> done{false};
    // Holds the lock until done is set, but for no more than about 8 s (80 times 100 ms), so the
    // test ends even if the waiter never gives up.
    std::thread release([&] {
        // Released only after the waiter has given up.
        for (int i = 0; i < 80 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)holder->execute_batch("COMMIT");
    });
    auto start = std::chrono::steady_clock::now();
    auto r = waiter->execute("insert into t values (1)");
    auto waited = std::chrono::steady_clock::now() - start;
    // Set before the join; otherwise the thread would sit out its full 8 s.
    done = true;
    release.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "database is locked");
    EXPECT_EQ(r.error().code(), SQLITE_BUSY);
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
    // Once free, the same connection writes.
    EXPECT_THAT(waiter->execute("insert into t values (2)"), IsOk());
}

TEST(DbConnection, CachedStatementsAreKeptResetAndFinalizedWithTheConnection) {
    TempDir dir;
    auto c = Connection::open(dir / "data.db");
    ASSERT_THAT(c, IsOk());
    ASSERT_THAT(c->execute_batch("create table t (x integer); insert into t values (1), (2), (3)"), IsOk());
    constexpr std::string_view sql = "select x from t where x >= ?1 order by x";
    auto first = c->prepare_cached(sql);
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT((*first)->bind_int64(1, 2), IsOk());
    ASSERT_THAT((*first)->step(), IsOkAnd(true));
    EXPECT_EQ((*first)->column_int64(0), 2);
    // Half-way through its rows: the next use gets the same statement from
    // the start with no binding left over (NULL matches no row).
    auto again = c->prepare_cached(sql);
    ASSERT_THAT(again, IsOk());
    // The results are pointers, so this compares the identity of the statements, not their text.
    EXPECT_EQ(*again, *first);
    EXPECT_THAT((*again)->step(), IsOkAnd(false));
    // Called for its side effect as well: it resets the statement that has just run to its end, so
    // that it can be bound again through the older pointer.
    ASSERT_THAT(c->prepare_cached(sql), IsOkAnd(*first));
    ASSERT_THAT((*again)->bind_int64(1, 1), IsOk());
    ASSERT_THAT((*again)->step(), IsOkAnd(true));
    EXPECT_EQ((*again)->column_int64(0), 1);
    // Another text is another statement; a bad one is an error and not kept.
    auto other = c->prepare_cached("select count(*) from t");
    ASSERT_THAT(other, IsOk());
    EXPECT_NE(*other, *first);
    EXPECT_FALSE(c->prepare_cached("select nothing from nowhere").has_value());
    // A moved connection keeps its statements and the moved-from one has none.
    Connection moved = std::move(*c);
    auto after_move = moved.prepare_cached(sql);
    ASSERT_THAT(after_move, IsOk());
    EXPECT_EQ(*after_move, *first);
    int open = 0;
    // Walks the statements SQLite itself has open on this connection. Two are expected, the select
    // and the count; a leftover from the failed prepare or a duplicate from the move would raise
    // the number.
    for (sqlite3_stmt* s = sqlite3_next_stmt(moved.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(moved.raw(), s)) {
        ++open;
    }
    EXPECT_EQ(open, 2);
}

TEST(DbPool, ACachedStatementLeftMidwayHoldsNoLockOnceReturned) {
    TempDir dir;
    const auto path = dir / "data.db";
    {
        auto setup = Connection::open(path);
        ASSERT_THAT(setup, IsOk());
        ASSERT_THAT(setup->execute_batch("create table t (x integer); insert into t values (1), (2)"), IsOk());
    }
    // The pool stays alive to the end of the test, so the lock cannot have been freed by the
    // pool's destruction.
    auto pool = Pool::create(path, quick(1));
    {
        auto conn = pool->get();
        ASSERT_THAT(conn, IsOk());
        auto stmt = (*conn)->prepare_cached("select x from t");
        ASSERT_THAT(stmt, IsOk());
        // A select stopped at a row keeps its shared lock, which in rollback-journal mode keeps
        // another connection's write from committing.
        ASSERT_THAT((*stmt)->step(), IsOkAnd(true));  // a read in progress
    }
    // The pool reset it: a writer does not wait for the busy time-out.
    auto writer = Connection::open(path);
    ASSERT_THAT(writer, IsOk());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(writer->execute("insert into t values (3)"), IsOk());
    // 4 s lies below the five-second busy time-out, so a writer that had to wait it out would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}
