// The store against the sqlite3 command-line tool, on the same generated
// data in the same directory: (1) real-time process rows, each an existence
// check then an insert, one transaction per row; (2) account rows through
// one bulk insert; (3) prune and merge of the account temp table against a
// permanent table holding half of its rows. Prints our time divided by the
// tool's for each.
//
// Sizes: --rts_rows=N (default 300), --account_rows=N (default 20000),
// --merge_rows=N (default 20000); the usual benchmark flags follow.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "support/command.hpp"

namespace {

namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
using Clock = std::chrono::steady_clock;

int rts_rows = 300;
int account_rows = 20000;
int merge_rows = 20000;
std::filesystem::path work_dir;
std::map<std::string, double> seconds;  // measured times by name

std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "''";
        else out += c;
    }
    return out + "'";
}

std::filesystem::path fresh_db(const std::string& name) {
    auto path = work_dir / name;
    std::filesystem::remove(path);
    agent::db::DatabaseOptions o;
    o.database_path = path;
    o.log_directory = work_dir;
    auto db = agent::db::open_database(std::move(o));
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().display().c_str());
        std::exit(1);
    }
    if (!client::create_temp_tables(db->handle())) std::exit(1);
    return path;
}

agent::db::Database open(const std::filesystem::path& path) {
    agent::db::DatabaseOptions o;
    o.database_path = path;
    o.log_directory = work_dir;
    return std::move(*agent::db::open_database(std::move(o)));
}

double run_sqlite3(const std::filesystem::path& db, const std::string& script) {
    auto script_path = work_dir / "script.sql";
    std::ofstream(script_path) << script;
    auto start = Clock::now();
    auto out = support::run_command({"sqlite3", db.string(), ".read " + script_path.string()});
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || !out->err.empty()) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", out ? out->err.c_str() : out.error().display().c_str());
        std::exit(1);
    }
    return s;
}

std::vector<survey::process::SurveyProcess> processes() {
    std::vector<survey::process::SurveyProcess> out;
    for (int i = 0; i < rts_rows; ++i) {
        survey::process::SurveyProcess p;
        p.process.path = fmt::format("/usr/lib/app/bin/worker-{}", i);
        p.process.pid = static_cast<std::uint32_t>(1000 + i);
        p.process.ppid = 1;
        p.process.commandLine = fmt::format("/usr/lib/app/bin/worker-{} --serve --port {}", i, 8000 + i);
        p.process.owner = "www-data";
        p.process.uid = "33";
        p.process.started = support::UtcTime::now();
        p.process.name = fmt::format("worker-{}", i);
        p.hashes.md5 = std::string(32, 'a');
        p.hashes.sha1 = std::string(40, 'b');
        p.hashes.sha256 = fmt::format("{:064x}", i);
        p.hashes.ssdeep = "96:abcdefgh:ijklmnop";
        p.hashes.size = 123456;
        p.hashes.entropy = 5.75;
        p.realTime = true;
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<survey::user::UserItem> accounts(int n) {
    std::vector<survey::user::UserItem> out;
    for (int i = 0; i < n; ++i) {
        auto u = survey::user::UserItem::create();
        u.name = fmt::format("user{}", i);
        u.uid = std::to_string(1000 + i);
        u.accountId = fmt::format("{:040x}", i);
        u.fullName = fmt::format("User Number {}", i);
        u.domain = "host";
        out.push_back(std::move(u));
    }
    return out;
}

void rts_ours(benchmark::State& state) {
    auto data = processes();
    auto path = fresh_db("ours_rts.db");
    auto db = open(path);
    auto h = db.handle();
    for (auto _ : state) {
        auto start = Clock::now();
        for (const auto& p : data) {
            auto e = agent_types::rts::process::exists(h, p);
            if (!e || *e || !agent_types::rts::process::insert(h, p)) state.SkipWithError("store failed");
        }
        seconds["rts ours"] = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds["rts ours"]);
    }
}

void rts_tool(benchmark::State& state) {
    auto data = processes();
    auto path = fresh_db("tool_rts.db");
    std::string script;
    for (const auto& p : data) {
        auto sha = sql_text(p.hashes.sha256), pth = sql_text(p.process.path->string()), cmd = sql_text(*p.process.commandLine);
        script += fmt::format(
            "SELECT COUNT(*) FROM rts_process WHERE sha256 = {} AND path = {} AND cmdline = {} AND timestamp > "
            "datetime('now', '-60 minutes');\n",
            sha, pth, cmd);
        script += fmt::format(
            "INSERT INTO rts_process(timestamp, sha256, data, path, cmdline) VALUES (datetime('now'), {}, {}, {}, {});\n",
            sha, sql_text(*p.write_json()), pth, cmd);
    }
    for (auto _ : state) {
        seconds["rts tool"] = run_sqlite3(path, script);
        state.SetIterationTime(seconds["rts tool"]);
    }
}

void accounts_ours(benchmark::State& state, bool include_json) {
    auto data = accounts(account_rows);
    std::vector<std::string> texts;
    if (!include_json)
        for (const auto& u : data) texts.push_back(*support::to_json_text(u.to_value()));
    auto path = fresh_db(include_json ? "ours_acc_json.db" : "ours_acc.db");
    auto db = open(path);
    for (auto _ : state) {
        auto start = Clock::now();
        auto r = client::stream_in(db.handle(), survey::user::insert_temp_sql(),
                                   [&](agent_types::db::Statement& st) -> agent_types::db::StoreResult<void> {
                                       for (std::size_t i = 0; i < data.size(); ++i) {
                                           if (include_json) {
                                               if (auto ok = survey::user::insert_temp_user(data[i], st); !ok) return ok;
                                               continue;
                                           }
                                           (void)st.bind_text(1, data[i].accountId);
                                           (void)st.bind_text(2, std::string_view(data[i].name));
                                           (void)st.bind_text(3, data[i].uid);
                                           (void)st.bind_text(4, std::string_view(texts[i]));
                                           if (auto e = st.execute(); !e) return std::unexpected(e.error());
                                       }
                                       return {};
                                   });
        if (!r) state.SkipWithError("stream_in failed");
        auto& slot = seconds[include_json ? "accounts ours with JSON" : "accounts ours"];
        slot = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(slot);
    }
}

std::string account_inserts(const std::string& table, int n, bool with_data) {
    auto data = accounts(n);
    std::string script = "BEGIN;\n";
    for (const auto& u : data) {
        if (with_data) {
            script += fmt::format(
                "INSERT INTO {} (timestamp, accountid, name, uid, data) VALUES(datetime('now'), {}, {}, {}, {});\n", table,
                sql_text(*u.accountId), sql_text(u.name), sql_text(*u.uid), sql_text(*support::to_json_text(u.to_value())));
        } else {
            script += fmt::format("INSERT INTO {} (timestamp, accountid, name, uid) VALUES(datetime('now'), {}, {}, {});\n",
                                  table, sql_text(*u.accountId), sql_text(u.name), sql_text(*u.uid));
        }
    }
    return script + "COMMIT;\n";
}

void accounts_tool(benchmark::State& state) {
    auto path = fresh_db("tool_acc.db");
    auto script = account_inserts("user_temp", account_rows, true);
    for (auto _ : state) {
        seconds["accounts tool"] = run_sqlite3(path, script);
        state.SetIterationTime(seconds["accounts tool"]);
    }
}

// A database whose user_temp holds merge_rows accounts and user half of them.
std::filesystem::path merge_db(const std::string& name) {
    auto path = fresh_db(name);
    run_sqlite3(path, account_inserts("user_temp", merge_rows, true) + account_inserts("user", merge_rows / 2, false));
    return path;
}

constexpr const char* PRUNE_SQL =
    "DELETE FROM user_temp WHERE EXISTS (\n"
    "                    SELECT * FROM user WHERE\n"
    "                    user_temp.uid=user.uid\n"
    "                    AND user_temp.accountid=user.accountid\n"
    "                    AND user_temp.name=user.name\n"
    "                );\n";
constexpr const char* MERGE_SQL =
    "INSERT INTO user\n"
    "                (timestamp, accountid, name, uid)\n"
    "                SELECT timestamp, accountid, name, uid FROM user_temp;\n";

void merge_ours(benchmark::State& state) {
    auto path = merge_db("ours_merge.db");
    auto db = open(path);
    for (auto _ : state) {
        auto start = Clock::now();
        if (!survey::user::prune_temp_users(db.handle()) || !survey::user::merge_temp_users(db.handle()))
            state.SkipWithError("prune or merge failed");
        seconds["merge ours"] = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds["merge ours"]);
    }
}

void merge_tool(benchmark::State& state) {
    auto path = merge_db("tool_merge.db");
    for (auto _ : state) {
        seconds["merge tool"] = run_sqlite3(path, std::string(PRUNE_SQL) + MERGE_SQL);
        state.SetIterationTime(seconds["merge tool"]);
    }
}

void take_size(int& argc, char** argv, const char* name, int& value) {
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            value = std::atoi(argv[i] + prefix.size());
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    take_size(argc, argv, "rts_rows", rts_rows);
    take_size(argc, argv, "account_rows", account_rows);
    take_size(argc, argv, "merge_rows", merge_rows);
    char tmpl[] = "/tmp/zorv-db-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    work_dir = tmpl;

    auto reg = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    };
    reg("rts_process/ours", rts_ours);
    reg("rts_process/sqlite3", rts_tool);
    reg("accounts_stream_in/ours_json_prewritten", [](benchmark::State& s) { accounts_ours(s, false); });
    reg("accounts_stream_in/ours_json_included", [](benchmark::State& s) { accounts_ours(s, true); });
    reg("accounts_stream_in/sqlite3", accounts_tool);
    reg("prune_merge/ours", merge_ours);
    reg("prune_merge/sqlite3", merge_tool);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto ratio = [](const char* ours, const char* tool) {
        auto a = seconds.find(ours), b = seconds.find(tool);
        if (a == seconds.end() || b == seconds.end() || b->second <= 0) return -1.0;
        return a->second / b->second;
    };
    std::printf("\nours / sqlite3 (rows: rts %d, accounts %d, merge %d)\n", rts_rows, account_rows, merge_rows);
    std::printf("  (1) real-time process check + insert: %.3f (target <= 1.05)\n", ratio("rts ours", "rts tool"));
    std::printf("  (2) account stream_in, JSON written before: %.3f (target <= 1.0)\n", ratio("accounts ours", "accounts tool"));
    std::printf("  (2) account stream_in, JSON writing included: %.3f (no target)\n",
                ratio("accounts ours with JSON", "accounts tool"));
    std::printf("  (3) prune + merge of user_temp: %.3f (target <= 1.05)\n", ratio("merge ours", "merge tool"));
    std::filesystem::remove_all(work_dir);
    return 0;
}
