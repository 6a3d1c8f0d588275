// A writer killed at random moments (also inside an open batch) leaves a
// store that opens, passes its integrity check and holds every reported
// commit, each batch whole or not at all.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

// Kills a database writer at unpredictable points and checks what the store still holds. The
// parent test starts its own binary again, filtered to the helper test, which loops over state
// saves, process inserts, user batches and merges. The helper sends a line through a pipe on
// descriptor 3 once a step has succeeded, plus one from inside each open batch. After enough lines
// the parent sends SIGKILL, reaps the child, reopens the same file and compares its rows with the
// lines it read.
extern char** environ;

using agent_types::db::Statement;
using agent_types::db::StoreResult;
using agent_types::db::state::State;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;

namespace {

constexpr int BATCH = 5;

// Writes straight to the descriptor with no user-space buffer, so a line is already in the pipe
// when the next store call starts and survives the kill. A failed or short write ends the process.
void report(const std::string& line) {
    std::string text = line + "\n";
    if (::write(3, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
}

}  // namespace

// The writer the crash test starts and kills; it does nothing on its own.
TEST(DbCrashHelper, WriteAndReportUntilKilled) {
    const char* path = std::getenv("ZORV_DB_CRASH_PATH");
    const char* round_text = std::getenv("ZORV_DB_CRASH_ROUND");
    // Without this skip an ordinary run of the whole binary would enter the endless loop below.
    if (path == nullptr || round_text == nullptr) GTEST_SKIP() << "the crash test runs this as its child";
    const int round = std::atoi(round_text);
    auto db = agent::db::open_database(options_for(path));
    // Exiting closes the pipe, so the parent reads end of file and fails on its done check instead
    // of waiting for the timeout.
    if (!db) _exit(3);
    auto h = db->handle();
    if (!client::create_temp_tables(h)) _exit(3);
    for (int k = 0;; ++k) {
        State s;
        s.schema_version = 8;
        // Ids grow within a round and across rounds while k stays below 100000: round 3, k 7 gives
        // 300007. The parent's "at least" comparison depends on this.
        s.last_rts_memscan_id = round * 100000 + k;
        if (client::save_state(h, s)) report(fmt::format("state {}", *s.last_rts_memscan_id));

        survey::process::SurveyProcess p;
        p.process.path = "/usr/bin/crash";
        p.process.commandLine = fmt::format("r{}-{}", round, k);
        p.hashes.sha256 = std::string(64, 'c');
        if (agent_types::rts::process::insert(h, p)) report(fmt::format("rts {}", k));

        auto batch = client::stream_in(h, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            for (int j = 0; j < BATCH; ++j) {
                auto u = survey::user::UserItem::create();
                u.name = fmt::format("r{}b{}-{}", round, k, j);
                u.uid = std::to_string(j);
                u.accountId = u.name;
                if (auto ok = survey::user::insert_temp_user(u, st); !ok) return ok;
                if (j == 1) report(fmt::format("inside {}", k));  // a kill now splits the batch
            }
            return {};
        });
        if (batch) report(fmt::format("batch {}", k));
        if (survey::user::prune_temp_users(h) && survey::user::merge_temp_users(h)) report(fmt::format("merge {}", k));
    }
}

TEST(DbCrash, KilledWriterLosesNoReportedCommit) {
#ifdef ZORV_SANITIZE
    // Even the short run has two odd rounds, which are the ones killed inside a batch.
    const int rounds = 4;
#else
    const int rounds = 8;
#endif
    // The seed fixes the kill targets but not the child's timing, so reusing it does not replay a
    // failure exactly. The recorded property is a signed int and can show a large seed as
    // negative.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::cout << "DbCrash seed " << seed << std::endl;
    // Created outside the loop so that each later round opens a store that has already been
    // through earlier kills.
    TempDir dir;
    const auto path = dir / "data.db";

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
        int fds[2];
        // Close-on-exec drops both original ends in the child. The copy made on descriptor 3 lacks
        // the flag and stays open, leaving the child with just the write end.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // These entries go ahead of the inherited ones so getenv finds them first. The vector must
        // not change once envp holds pointers into its strings.
        std::vector<std::string> env_text{"ZORV_DB_CRASH_PATH=" + path.string(), "ZORV_DB_CRASH_ROUND=" + std::to_string(round)};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        // Selects the helper alone; if the child also matched this test, it would spawn children
        // of its own.
        std::string filter = "--gtest_filter=DbCrashHelper.*";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);

        // Kill after a random number of reports; every other round right
        // after a batch reports that it is inside its transaction.
        const int target = static_cast<int>(rng() % 40) + 1;
        const bool inside = round % 2 == 1;
        std::vector<std::string> reports;
        // A read may end in the middle of a line; the unfinished tail stays here until the next
        // chunk completes it.
        std::string buffer;
        bool done = false;
        while (!done) {
            pollfd p{fds[0], POLLIN, 0};
            // A 30 second silence, a poll error or a closed pipe leaves done false.
            if (::poll(&p, 1, 30000) <= 0) break;
            char chunk[4096];
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                reports.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                if (static_cast<int>(reports.size()) >= target && (!inside || reports.back().starts_with("inside"))) {
                    ::kill(pid, SIGKILL);
                    done = true;
                    break;
                }
            }
        }
        ::kill(pid, SIGKILL);
        // The child is not reaped yet, so the repeated kill cannot hit a reused pid. It matters on
        // the timeout path, where waitpid would otherwise block on a writer that is still running.
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_TRUE(done) << "the writer stopped reporting after " << reports.size() << " lines";
        // Rules out a writer that ended by itself through one of its _exit calls.
        ASSERT_TRUE(WIFSIGNALED(status));

        auto db = agent::db::open_database(options_for(path));
        ASSERT_THAT(db, IsOk());
        Raw raw(path);
        ASSERT_EQ(raw.one("pragma integrity_check"), "ok");
        auto state = client::load_state(db->handle());
        ASSERT_THAT(state, IsOk());
        int last_batch = -1;
        for (const auto& line : reports) {
            std::istringstream in(line);
            std::string kind;
            long long value = 0;
            in >> kind >> value;
            if (kind == "state") {
                // A later save may have committed before the kill without its line being read, so
                // the stored id can be higher than the reported one.
                EXPECT_GE(state->last_rts_memscan_id.value_or(-1), value);
            }
            if (kind == "rts") {
                EXPECT_EQ(raw.one(fmt::format("select count(*) from rts_process where cmdline = 'r{}-{}'", round, value)), "1");
            }
            // An "inside" line counts too: that batch had begun, even if its commit was never
            // reported.
            if (kind == "batch" || kind == "inside") last_batch = std::max(last_batch, static_cast<int>(value));
            if (kind == "batch") {
                // The union finds a name in either table and counts it once if it is in both, so
                // the result does not depend on how far a merge got. The dash in the pattern keeps
                // batch 1 from matching rows of batch 10.
                EXPECT_EQ(raw.one(fmt::format("select count(*) from (select name from user_temp where name like 'r{0}b{1}-%' "
                                              "union select name from user where name like 'r{0}b{1}-%')",
                                              round, value)),
                          std::to_string(BATCH));
            }
        }
        // Goes one past the last batch seen, since the next may have started unreported: after
        // "batch 3" and "rts 4", batch 4 is checked as well. With no batch lines, only batch 0 is
        // checked.
        for (int k = 0; k <= last_batch + 1; ++k) {
            auto count = raw.one(fmt::format("select count(*) from (select name from user_temp where name like 'r{0}b{1}-%' "
                                             "union select name from user where name like 'r{0}b{1}-%')",
                                             round, k));
            EXPECT_TRUE(count == "0" || count == std::to_string(BATCH)) << "batch " << k << " has " << count << " rows";
        }
    }
}
