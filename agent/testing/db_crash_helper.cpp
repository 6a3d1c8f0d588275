// Writer for the crash test: opens the database given on the command line and
// loops over State saves and updates, real-time inserts, batches of marked
// accounts and prune+merge until it is killed. Every commit is reported on
// standard output, one line each, after it returned:
//   ready                    the store is open
//   state <revision>         a State save or update with that revision committed
//   rts <sha256>             a real-time process row committed
//   batch <mark> <rows>      a batch of accounts "<mark>-<k>" committed
//   merged                   prune and merge done
// Inside the batch and update transactions it reports
//   txn batch <mark> / txn state <revision>
// and waits for one byte on standard input before it goes on (end of input
// also goes on), so the test can kill it while the transaction is open.
//   db_crash_helper <database> <round>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"

namespace {

namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
using agent_types::db::Statement;
using agent_types::db::StoreResult;

constexpr int BATCH_ROWS = 50;

void report(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::_Exit(3);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void wait_for_go() {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void die(const std::string& what, const agent_types::db::StoreError& e) {
    report("fail " + what + ": " + e.display());
    std::_Exit(1);
}

survey::user::UserItem account(const std::string& mark, int k) {
    auto u = survey::user::UserItem::create();
    u.name = mark + "-" + std::to_string(k);
    u.uid = std::to_string(k);
    u.accountId = u.name;
    u.comment = std::string(300, 'x');
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: db_crash_helper <database> <round>\n");
        return 2;
    }
    const std::string round = argv[2];
    agent::db::DatabaseOptions options;
    options.database_path = argv[1];
    options.log_directory = options.database_path.parent_path();
    auto db = agent::db::open_database(std::move(options));
    if (!db) {
        report("fail open: " + db.error().display());
        return 1;
    }
    auto handle = db->handle();
    if (auto r = client::create_temp_tables(handle); !r) die("create_temp_tables", r.error());
    report("ready");

    // Revisions grow over the rounds: round r writes r * 1000000 + i.
    const std::uint64_t base = std::strtoull(round.c_str(), nullptr, 10) * 1000000u;
    for (std::uint64_t i = 1;; ++i) {
        const std::string tag = "r" + round + "i" + std::to_string(i);
        const std::uint64_t revision = base + i;
        switch (i % 5) {
            case 0: {
                auto state = client::load_state(handle);
                if (!state) die("load_state", state.error());
                state->config_file_revision = revision;
                if (auto r = client::save_state(handle, *state); !r) die("save_state", r.error());
                report("state " + std::to_string(revision));
                break;
            }
            case 1: {
                auto r = client::update_state(handle, [&](agent_types::db::state::State& s) {
                    s.config_file_revision = revision;
                    report("txn state " + std::to_string(revision));
                    wait_for_go();
                });
                if (!r) die("update_state", r.error());
                report("state " + std::to_string(revision));
                break;
            }
            case 2: {
                survey::process::SurveyProcess p;
                p.process.path = "/usr/bin/crash";
                p.process.pid = static_cast<std::uint32_t>(i);
                p.process.commandLine = "crash " + tag;
                p.hashes.sha256 = tag;
                p.realTime = true;
                auto found = agent_types::rts::process::exists(handle, p);
                if (!found) die("exists", found.error());
                if (*found) {
                    report("fail exists found " + tag);
                    return 1;
                }
                if (auto r = agent_types::rts::process::insert(handle, p); !r) die("insert", r.error());
                report("rts " + tag);
                break;
            }
            case 3: {
                auto r = client::stream_in(handle, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                    for (int k = 0; k < BATCH_ROWS; ++k) {
                        if (k == BATCH_ROWS / 2) {
                            report("txn batch " + tag);
                            wait_for_go();
                        }
                        if (auto ok = survey::user::insert_temp_user(account(tag, k), st); !ok) return ok;
                    }
                    return {};
                });
                if (!r) die("stream_in", r.error());
                report("batch " + tag + " " + std::to_string(BATCH_ROWS));
                break;
            }
            case 4: {
                if (auto r = survey::user::prune_temp_users(handle); !r) die("prune_temp_users", r.error());
                if (auto r = survey::user::merge_temp_users(handle); !r) die("merge_temp_users", r.error());
                report("merged");
                break;
            }
        }
    }
}
