// A writer killed with SIGKILL at random moments, also while a transaction is
// open: the database reopens intact, every commit the writer reported is
// there, and each batch of accounts is there whole or not at all.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;

namespace {

// Must equal the number of accounts the helper inserts per batch; otherwise whole batches would be
// counted as partial.
constexpr int BATCH_ROWS = 50;  // as the helper writes them

std::string helper_path() {
#ifdef ZORV_DB_CRASH_HELPER
    return ZORV_DB_CRASH_HELPER;
#else
    return std::string(ZORV_BINARY_DIR) + "/agent/db_crash_helper";
#endif
}

// What one run of the helper reported before it was killed.
struct Reports {
    // Kept in the order reported, so the last entry is the newest revision known to be committed.
    std::vector<std::uint64_t> states;
    std::vector<std::string> rts;
    std::vector<std::string> batches;       // committed
    std::vector<std::string> open_batches;  // reported inside their transaction
    std::vector<std::string> failures;
    // Counts state, rts, batch and merged reports; merged leaves no other trace in this struct.
    int commits = 0;
    bool ready = false;
    bool killed_in_transaction = false;
};

enum class KillMode {
    AfterSpawn,     // a random moment from the start, the opening included
    AfterReady,     // a random moment once the store is open
    InTransaction,  // right after the n-th "inside a transaction" report
};

// Starts the helper, follows its line-by-line reports until the kill point for the mode, then
// kills it. Problems are collected as text in failures instead of asserted here, so the caller can
// report them under its own round trace.
Reports run_and_kill(const std::filesystem::path& db, int round, KillMode mode, std::mt19937_64& rng) {
    Reports out;
    support::testing::Child helper(helper_path(), {helper_path(), db.string(), std::to_string(round)},
                                   support::testing::ChildOptions{{}, true});
    if (!helper.started()) {
        out.failures.push_back("helper did not start: " + helper_path());
        return out;
    }
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto give_up = start + seconds(60);
    auto delay = [&](int max_ms) { return milliseconds(std::uniform_int_distribution<int>(0, max_ms)(rng)); };
    // The other modes start with the 60 second limit as their deadline. AfterReady shortens it
    // once "ready" arrives, and InTransaction leaves the loop by counting reports instead.
    auto kill_at = mode == KillMode::AfterSpawn ? start + delay(250) : give_up;
    int kill_at_txn = std::uniform_int_distribution<int>(1, 4)(rng);
    int txns = 0;
    for (;;) {
        auto line = helper.next_line(std::min(kill_at, give_up));
        if (!line) {
            // Running out of lines before the 60 second limit is normal, as that is how the random
            // kill moment arrives. A helper that ended by itself is caught by kill_and_wait below.
            if (steady_clock::now() >= give_up) out.failures.push_back("helper did not come to its kill point");
            break;
        }
        std::istringstream in(*line);
        std::string word;
        in >> word;
        if (word == "ready") {
            out.ready = true;
            // The delay counts from the report and not from the start, so a slow opening does not
            // use up the time meant for writing.
            if (mode == KillMode::AfterReady) kill_at = steady_clock::now() + delay(300);
        } else if (word == "state") {
            std::uint64_t revision = 0;
            in >> revision;
            out.states.push_back(revision);
            ++out.commits;
        } else if (word == "rts") {
            out.rts.emplace_back();
            in >> out.rts.back();
            ++out.commits;
        } else if (word == "batch") {
            out.batches.emplace_back();
            in >> out.batches.back();
            ++out.commits;
        } else if (word == "merged") {
            ++out.commits;
        } else if (word == "txn") {
            std::string kind, what;
            in >> kind >> what;
            if (kind == "batch") out.open_batches.push_back(what);
            // The counter moves only in InTransaction mode. With kill_at_txn 3, two transactions
            // get their go-ahead and the loop leaves at the third without sending one, so the kill
            // falls while that transaction is still open.
            if (mode == KillMode::InTransaction && ++txns == kill_at_txn) {
                out.killed_in_transaction = true;
                break;
            }
            // Tells the helper to go on. Leaving this out in the other modes would hold it at its
            // first transaction report.
            helper.write_stdin("g");
        } else {
            out.failures.push_back("helper: " + *line);
        }
    }
    if (!helper.kill_and_wait()) out.failures.push_back("helper ended before it was killed");
    return out;
}

std::uint64_t seed_for_run() {
    // An empty variable counts as unset, and text that is not a number gives seed 0.
    if (const char* s = std::getenv("ZORV_CRASH_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

}  // namespace

TEST(DbCrash, KilledWriterLeavesEveryReportedCommitAndWholeBatches) {
    const std::uint64_t seed = seed_for_run();
    std::cout << "crash test seed " << seed << " (set ZORV_CRASH_SEED to repeat)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("seed " + std::to_string(seed));
    // One generator serves all rounds, so repeating a late round means running the earlier ones
    // with the same seed. The seed repeats the choices, not the exact timing of the processes.
    std::mt19937_64 rng(seed);

#ifdef ZORV_SANITIZE
    constexpr int ROUNDS = 18;
#else
    constexpr int ROUNDS = 30;
#endif
    TempDir dir;
    // The same file is used for all rounds, so each helper continues on what the previous kill
    // left behind.
    auto path = dir / "data.db";
    int batches_seen = 0;
    std::uint64_t last_revision = 0;
    int killed_in_transaction = 0;
    int commits = 0;
    int before_open = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        // Every third round stops inside a transaction; the others at random
        // moments, the first rounds possibly during the creation of the file.
        KillMode mode = round % 3 == 1 ? KillMode::InTransaction
                        : round % 3 == 0 ? KillMode::AfterSpawn
                                         : KillMode::AfterReady;
        SCOPED_TRACE("round " + std::to_string(round));
        Reports reports = run_and_kill(path, round, mode, rng);
        for (const auto& f : reports.failures) ADD_FAILURE() << f;
        if (mode == KillMode::InTransaction) {
            EXPECT_TRUE(reports.killed_in_transaction);
        }
        killed_in_transaction += reports.killed_in_transaction ? 1 : 0;
        commits += reports.commits;
        before_open += reports.ready ? 0 : 1;
        // A round without a state report keeps the older revision, which must still hold because
        // commits of earlier rounds may not vanish either.
        if (!reports.states.empty()) last_revision = reports.states.back();

        auto db = agent::db::open_database(options_for(path));
        ASSERT_THAT(db, IsOk());
        // A kill during the first opening leaves no temp tables yet.
        ASSERT_THAT(client::create_temp_tables(db->handle()), IsOk());
        Raw raw(path);
        ASSERT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        auto state = client::load_state(db->handle());
        ASSERT_THAT(state, IsOk());
        EXPECT_EQ(state->schema_version, 8);
        if (last_revision > 0) {
            ASSERT_TRUE(state->config_file_revision.has_value());
            // At least, not equal: a commit can complete just before the kill without its report
            // being read.
            EXPECT_GE(*state->config_file_revision, last_revision);
        }
        for (const auto& sha : reports.rts) {
            // The count must be exactly 1, so a lost row and a row inserted twice both fail.
            EXPECT_EQ(raw.one("select count(*) from rts_process where sha256 = '" + sha + "'"), "1") << sha;
        }
        // Accounts of a batch may be in user, user_temp or both, and counting distinct ids covers
        // each case: 30 in one and 20 in the other give 50, and the same 50 in both also give 50.
        // The raw connection needs user_temp to exist, which is why create_temp_tables runs first.
        auto rows_of = [&](const std::string& mark) {
            return raw.one("select count(distinct accountid) from (select accountid from user union all "
                           "select accountid from user_temp) where accountid like '" + mark + "-%'");
        };
        for (const auto& mark : reports.batches) EXPECT_EQ(rows_of(mark), std::to_string(BATCH_ROWS)) << mark;
        // Every batch in the file, reported or not, is whole.
        auto partial = raw.rows(
            "select mark || ': ' || count(distinct accountid) from (select substr(accountid, 1, "
            "instr(accountid, '-') - 1) as mark, accountid from (select accountid from user union all "
            "select accountid from user_temp)) group by mark having count(distinct accountid) != " +
            std::to_string(BATCH_ROWS));
        // The query takes the text before the first '-' as the mark, so "m7-12" belongs to "m7",
        // and lists the marks whose count is not 50. The message operand is evaluated only when
        // the check fails, so front() is not called on an empty list.
        EXPECT_TRUE(partial.empty()) << "partial batch " << partial.front();
        batches_seen += static_cast<int>(reports.batches.size());
    }
    // Rounds 1, 4, 7 and so on kill inside a transaction: 10 of 30, or 6 of 18 with sanitizers.
    EXPECT_GE(killed_in_transaction, ROUNDS / 3);
    // Without these lower bounds the test would also pass if the helper never got as far as
    // writing anything.
    EXPECT_GT(commits, 0);
    EXPECT_GT(batches_seen, 0);
    std::cout << "crash test: " << ROUNDS << " kills, " << killed_in_transaction << " inside a transaction, " << before_open
              << " before the store was open, " << commits
              << " reported commits" << std::endl;
}
