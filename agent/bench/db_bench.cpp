// The store's operations against the sqlite3 command-line tool running the
// same statements from a script file, on the same generated data, in the same
// directory, from identical copies of one migrated database file.
//
//   RtsProcess        N real-time process lines: `exists` then `insert` per
//                     row, one transaction each (every insert commits), against
//                     the same SELECT COUNT / INSERT pairs, in six chunks
//                     taken in turns. Target: ratio <= 1.05.
//   StreamAccounts    N account rows into user_temp through `stream_in` with
//                     the JSON texts written before the timed loop, against
//                     BEGIN, N INSERTs, COMMIT. Target: ratio <= 1.0.
//                     "ratio_with_json" times `insert_temp_user`, which writes
//                     each account's JSON inside the loop (no target).
//   PruneMerge        prune and merge of N rows of user_temp against a user
//                     table holding half of them. Target: ratio <= 1.05.
//
// Each case prints "ratio" = our time / the tool's time. The tool's time is
// its run minus its start (process, opening, schema read: the median of three
// runs of a one-statement script), since our side opens its pool before the
// clock starts.
//
// Sizes: ZORV_DB_BENCH_RTS_ROWS (default 300), ZORV_DB_BENCH_ACCOUNTS (20000),
// ZORV_DB_BENCH_MERGE_ROWS (20000); ZORV_BENCH_SMALL=1 makes them 20, 500, 500.
// The database lives under $TMPDIR (else /tmp): on a real disk every commit
// of the first case waits for its flushes on both sides, so on a shared disk
// its ratio moves by +-15% from run to run; TMPDIR=/dev/shm compares the
// work without the flushes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "agent/bench/bench_util.hpp"
#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "support/command.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
using agent_types::db::Statement;
using agent_types::db::StoreResult;
using bench_util::Clock;
using bench_util::die;
using bench_util::seconds_since;
using bench_util::small_run;
using bench_util::sql_text;
using bench_util::write_file;

std::int64_t size_from_env(const char* name, std::int64_t normal, std::int64_t small) {
    if (const char* v = std::getenv(name); v && *v) {
        char* end = nullptr;
        long long n = std::strtoll(v, &end, 10);
        if (end && *end == '\0' && n > 0) return n;
        std::fprintf(stderr, "%s: not a positive number, using the default\n", name);
    }
    return small_run() ? small : normal;
}


std::string sql_optional(const std::optional<std::string>& s) { return s ? sql_text(std::string_view(*s)) : "NULL"; }

std::string hex_digits(std::uint64_t seed, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out += digits[x & 15];
    }
    return out;
}

// A real-time process line as the analysis records it.
survey::process::SurveyProcess process_record(std::int64_t i) {
    survey::process::SurveyProcess p;
    p.process = survey::process::new_process_fields();
    p.process.path = "/usr/lib/worker/bin/worker-" + std::to_string(i % 97);
    p.process.pid = static_cast<std::uint32_t>(20000 + i);
    p.process.ppid = 1;
    p.process.commandLine = "/usr/lib/worker/bin/worker-" + std::to_string(i % 97) + " --job " + std::to_string(i) +
                            " --config /etc/worker/worker.conf";
    p.process.owner = "www-data";
    p.process.uid = "33";
    p.process.started = support::UtcTime::from_unix(1700000000 + i, 0);
    p.process.parentPath = "/usr/lib/systemd/systemd";
    p.process.processName = "worker-" + std::to_string(i % 97);
    p.process.parentProcessName = "systemd";
    p.process.parentCommandLine = "/sbin/init";
    p.process.name = p.process.processName;
    p.hashes.md5 = hex_digits(static_cast<std::uint64_t>(i), 32);
    p.hashes.sha1 = hex_digits(static_cast<std::uint64_t>(i) + 7, 40);
    p.hashes.sha256 = hex_digits(static_cast<std::uint64_t>(i) + 13, 64);
    p.hashes.ssdeep = "768:" + hex_digits(static_cast<std::uint64_t>(i), 40) + ":" + hex_digits(1, 20);
    p.hashes.size = 123456 + static_cast<std::uint64_t>(i);
    p.hashes.entropy = 6.25;
    p.times.modified = support::UtcTime::from_unix(1690000000, 0);
    p.package = survey::Package{"worker", survey::PackageManager::Deb};
    p.signed_ = false;
    p.managed = true;
    p.realTime = true;
    p.compute_ids();
    return p;
}

survey::user::UserItem account_record(std::int64_t i) {
    auto u = survey::user::UserItem::create();
    u.name = "user" + std::to_string(i);
    u.uid = std::to_string(10000 + i);
    u.fullName = "User Number " + std::to_string(i);
    u.comment = "/home/user" + std::to_string(i);
    u.scriptPath = "/bin/bash";
    u.compute_ids();
    return u;
}

// The bound values of one account row, JSON included.
struct AccountRow {
    std::optional<std::string> account_id;
    std::string name;
    std::optional<std::string> uid;
    std::string data;
};

AccountRow account_row(const survey::user::UserItem& u) {
    auto data = support::to_json_text(u.to_value());
    if (!data) die("account JSON: " + data.error().display());
    return {u.accountId, u.name, u.uid, std::move(*data)};
}

// The statements of the store as the tool runs them (literal values).
constexpr std::string_view PRUNE_USERS =
    "DELETE FROM user_temp WHERE EXISTS (\n"
    "                    SELECT * FROM user WHERE\n"
    "                    user_temp.uid=user.uid\n"
    "                    AND user_temp.accountid=user.accountid\n"
    "                    AND user_temp.name=user.name\n"
    "                )";
constexpr std::string_view MERGE_USERS =
    "INSERT INTO user\n"
    "                (timestamp, accountid, name, uid)\n"
    "                SELECT timestamp, accountid, name, uid FROM user_temp";

std::string rts_script(const std::vector<survey::process::SurveyProcess>& records) {
    std::string s;
    for (const auto& p : records) {
        auto line = p.write_json();
        if (!line) die("process JSON: " + line.error().display());
        std::string path = sql_text(p.process.path->native());
        std::string sha = sql_text(p.hashes.sha256);
        std::string cmd = sql_optional(p.process.commandLine);
        s += "SELECT COUNT(*) FROM rts_process WHERE\n                sha256 = " + sha + "\n                AND path = " +
             path + "\n                AND cmdline = " + cmd +
             "\n                AND timestamp > datetime('now', '-60 minutes');\n";
        s += "INSERT INTO rts_process(timestamp, sha256, data, path, cmdline)\n                  VALUES (datetime('now'), " +
             sha + ", " + sql_text(*line) + ", " + path + ", " + cmd + ");\n";
    }
    return s;
}

std::string accounts_script(const std::vector<AccountRow>& rows) {
    std::string s = "BEGIN;\n";
    for (const auto& r : rows) {
        s += "INSERT INTO user_temp (timestamp, accountid, name, uid, data)\n            VALUES(datetime('now'), " +
             sql_optional(r.account_id) + ", " + sql_text(r.name) + ", " + sql_optional(r.uid) + ", " + sql_text(r.data) + ");\n";
    }
    return s + "COMMIT;\n";
}

// The working directory: one base database, the two copies, the scripts.
class Bench {
public:
    Bench() {
        dir_ = bench_util::temp_dir("zorv-db-bench");
        // A migrated store with its temp tables, closed again.
        auto db = open(base());
        if (auto r = client::create_temp_tables(db.handle()); !r) die("create_temp_tables: " + r.error().display());
    }
    ~Bench() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }
    fs::path base() const { return dir_ / "base.db"; }
    fs::path ours() const { return dir_ / "ours.db"; }
    fs::path theirs() const { return dir_ / "tool.db"; }

    // Fresh copies of `from` for both sides; journals of a previous run go.
    void copy_base(const fs::path& from) {
        for (const auto& p : {ours(), theirs()}) {
            fs::remove(p.string() + "-journal");
            fs::copy_file(from, p, fs::copy_options::overwrite_existing);
        }
    }

    static agent::db::Database open(const fs::path& path) { return bench_util::open_store(path); }

    // Runs the tool on the copy with a script; seconds of the whole run.
    double run_tool(const fs::path& script) const { return tool_.run(theirs(), script); }

    // The tool's start-up on the current copy: process, opening, schema read.
    double tool_startup() const { return tool_.startup(theirs(), dir_); }

    std::string tool_query(const std::string& sql) const { return tool_.query(theirs(), sql); }

private:
    fs::path dir_;
    bench_util::SqliteTool tool_;
};

Bench& bench() {
    static Bench b;
    return b;
}

// Totals per reported figure, for the summary after the run.
struct Totals {
    double ours = 0;
    double tool = 0;
};
std::map<std::string, Totals>& totals() {
    static std::map<std::string, Totals> t;
    return t;
}

void report(benchmark::State& state, const std::string& name, double ours, double tool, const char* counter = "ratio") {
    auto& t = totals()[name];
    t.ours += ours;
    t.tool += tool;
    state.counters[counter] = t.tool > 0 ? t.ours / t.tool : 0;
}

std::string count_of(const fs::path& db, const std::string& table) {
    return std::to_string(bench_util::row_count(db, table)) + "\n";
}

void RtsProcess(benchmark::State& state) {
    auto& b = bench();
    const std::int64_t n = size_from_env("ZORV_DB_BENCH_RTS_ROWS", 300, 20);
    std::vector<survey::process::SurveyProcess> records;
    for (std::int64_t i = 0; i < n; ++i) records.push_back(process_record(i));
    // The rows go in chunks, the two sides taking turns, so a change in the
    // disk's speed during the run falls on both.
    const std::int64_t chunks = std::min<std::int64_t>(n, 6);
    std::vector<fs::path> scripts;
    for (std::int64_t c = 0; c < chunks; ++c) {
        std::vector<survey::process::SurveyProcess> part(records.begin() + c * n / chunks,
                                                         records.begin() + (c + 1) * n / chunks);
        scripts.push_back(b.dir() / ("rts" + std::to_string(c) + ".sql"));
        write_file(scripts.back(), rts_script(part));
    }
    for (auto _ : state) {
        b.copy_base(b.base());
        double startup = b.tool_startup();
        double ours = 0, tool = 0;
        auto db = Bench::open(b.ours());
        auto h = db.handle();
        for (std::int64_t c = 0; c < chunks; ++c) {
            auto run_ours = [&] {
                auto start = Clock::now();
                for (std::int64_t i = c * n / chunks; i < (c + 1) * n / chunks; ++i) {
                    const auto& p = records[static_cast<std::size_t>(i)];
                    auto found = agent_types::rts::process::exists(h, p);
                    if (!found) die("exists: " + found.error().display());
                    if (!*found) {
                        if (auto r = agent_types::rts::process::insert(h, p); !r) die("insert: " + r.error().display());
                    }
                }
                ours += seconds_since(start);
            };
            auto run_tool = [&] { tool += b.run_tool(scripts[static_cast<std::size_t>(c)]) - startup; };
            if (c % 2 == 0) {
                run_ours();
                run_tool();
            } else {
                run_tool();
                run_ours();
            }
        }
        if (count_of(b.ours(), "rts_process") != b.tool_query("SELECT count(*) FROM rts_process"))
            die("the two sides stored different row counts");
        state.SetIterationTime(ours);
        report(state, "RtsProcess", ours, tool);
    }
    state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(RtsProcess)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void StreamAccounts(benchmark::State& state) {
    auto& b = bench();
    const std::int64_t n = size_from_env("ZORV_DB_BENCH_ACCOUNTS", 20000, 500);
    std::vector<survey::user::UserItem> accounts;
    std::vector<AccountRow> rows;
    for (std::int64_t i = 0; i < n; ++i) {
        accounts.push_back(account_record(i));
        rows.push_back(account_row(accounts.back()));
    }
    const fs::path script = b.dir() / "accounts.sql";
    write_file(script, accounts_script(rows));
    int round = 0;
    for (auto _ : state) {
        double ours = 0, ours_json = 0, tool = 0;
        // Written JSON texts bound as they are.
        auto run_ours = [&] {
            auto db = Bench::open(b.ours());
            auto start = Clock::now();
            auto r = client::stream_in(db.handle(), survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                for (const auto& row : rows) {
                    if (auto x = st.bind_text(1, row.account_id); !x) return std::unexpected(x.error());
                    if (auto x = st.bind_text(2, std::string_view(row.name)); !x) return std::unexpected(x.error());
                    if (auto x = st.bind_text(3, row.uid); !x) return std::unexpected(x.error());
                    if (auto x = st.bind_text(4, std::string_view(row.data)); !x) return std::unexpected(x.error());
                    if (auto x = st.execute(); !x) return std::unexpected(x.error());
                }
                return {};
            });
            ours = seconds_since(start);
            if (!r) die("stream_in: " + r.error().display());
        };
        // The accounts' JSON written inside the loop.
        auto run_ours_json = [&] {
            auto db = Bench::open(b.ours());
            auto start = Clock::now();
            auto r = client::stream_in(db.handle(), survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
                for (const auto& u : accounts) {
                    if (auto x = survey::user::insert_temp_user(u, st); !x) return x;
                }
                return {};
            });
            ours_json = seconds_since(start);
            if (!r) die("stream_in: " + r.error().display());
        };
        b.copy_base(b.base());
        double startup = b.tool_startup();
        auto run_tool = [&] { tool = b.run_tool(script) - startup; };
        if (round++ % 2 == 0) {
            run_ours();
            run_tool();
        } else {
            run_tool();
            run_ours();
        }
        if (count_of(b.ours(), "user_temp") != b.tool_query("SELECT count(*) FROM user_temp"))
            die("the two sides stored different row counts");
        b.copy_base(b.base());
        run_ours_json();
        state.SetIterationTime(ours);
        report(state, "StreamAccounts", ours, tool);
        report(state, "StreamAccounts with JSON writing", ours_json, tool, "ratio_with_json");
    }
    state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(StreamAccounts)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void PruneMerge(benchmark::State& state) {
    auto& b = bench();
    const std::int64_t n = size_from_env("ZORV_DB_BENCH_MERGE_ROWS", 20000, 500);
    // N accounts in user_temp, every second one already in user.
    const fs::path prepared = b.dir() / "merge_base.db";
    fs::copy_file(b.base(), prepared, fs::copy_options::overwrite_existing);
    {
        auto db = Bench::open(prepared);
        auto r = client::stream_in(db.handle(), survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
            for (std::int64_t i = 0; i < n; ++i) {
                if (auto x = survey::user::insert_temp_user(account_record(i), st); !x) return x;
            }
            return {};
        });
        if (!r) die("stream_in: " + r.error().display());
        auto conn = client::get_connection(db.handle());
        if (!conn) die(conn.error().display());
        auto half = (*conn)->execute(
            "INSERT INTO user (timestamp, accountid, name, uid) "
            "SELECT timestamp, accountid, name, uid FROM user_temp WHERE id % 2 = 0");
        if (!half) die("half of the accounts: " + half.error().display());
    }
    const fs::path script = b.dir() / "merge.sql";
    write_file(script, std::string(PRUNE_USERS) + ";\n" + std::string(MERGE_USERS) + ";\n");
    int round = 0;
    for (auto _ : state) {
        b.copy_base(prepared);
        double startup = b.tool_startup();
        double ours = 0, tool = 0;
        auto run_ours = [&] {
            auto db = Bench::open(b.ours());
            auto h = db.handle();
            auto start = Clock::now();
            if (auto r = survey::user::prune_temp_users(h); !r) die("prune: " + r.error().display());
            if (auto r = survey::user::merge_temp_users(h); !r) die("merge: " + r.error().display());
            ours = seconds_since(start);
        };
        auto run_tool = [&] { tool = b.run_tool(script) - startup; };
        if (round++ % 2 == 0) {
            run_ours();
            run_tool();
        } else {
            run_tool();
            run_ours();
        }
        if (count_of(b.ours(), "user") != b.tool_query("SELECT count(*) FROM user"))
            die("the two sides merged different row counts");
        state.SetIterationTime(ours);
        report(state, "PruneMerge", ours, tool);
    }
    state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(PruneMerge)->UseManualTime()->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nour time / sqlite3's time (sqlite3's start-up subtracted):\n");
    for (const auto& [name, t] : totals()) {
        std::printf("  %-34s ours %9.1f ms   sqlite3 %9.1f ms   ratio %.3f\n", name.c_str(), t.ours * 1000,
                    t.tool * 1000, t.tool > 0 ? t.ours / t.tool : 0.0);
    }
    return 0;
}
