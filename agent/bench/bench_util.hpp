#pragma once
// What the agent's benchmarks share: those of support/testing/bench_basics.hpp
// (small-data switch, exit on failure, stopwatch, median, standard output on
// /dev/null), SQL literals, files, a migrated store, and the sqlite3
// command-line tool they compare against.
#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "support/command.hpp"
#include "support/testing/bench_basics.hpp"

namespace bench_util {

namespace fs = std::filesystem;

// A quoted SQL text literal.
inline std::string sql_text(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

inline void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) die("cannot write " + path.string());
}

// A new folder "<prefix>-XXXXXX" under $TMPDIR (else /tmp).
inline fs::path temp_dir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    return tmpl;
}

// The agent's store at `path` (made and migrated when new), its log folder
// beside it.
inline agent::db::Database open_store(const fs::path& path) {
    agent::db::DatabaseOptions o;
    o.database_path = path;
    o.log_directory = path.parent_path();
    auto db = agent::db::open_database(std::move(o));
    if (!db) die(db.error().display());
    return std::move(*db);
}

inline std::int64_t row_count(const fs::path& db, const std::string& table) {
    auto d = open_store(db);
    auto conn = agent_types::db::client::get_connection(d.handle());
    if (!conn) die(conn.error().display());
    auto n = (*conn)->query_int64("SELECT count(*) FROM " + table);
    if (!n) die(n.error().display());
    return *n;
}

// The sqlite3 command-line tool (Debian package sqlite3).
class SqliteTool {
public:
    SqliteTool() {
        auto tool = support::find_program("sqlite3", support::default_search_path());
        if (!tool) die("the sqlite3 command-line tool is not installed (Debian package sqlite3)");
        path_ = *tool;
    }

    // Runs a script file on `db`, stopping at the first error; seconds of the
    // whole run.
    double run(const fs::path& db, const fs::path& script) const {
        auto start = Clock::now();
        auto out = support::run_command({path_, "-batch", "-bail", db.string(), ".read " + script.string()});
        double elapsed = seconds_since(start);
        if (!out) die("sqlite3: " + out.error().display());
        if (out->exit_code() != 0) die("sqlite3 failed: " + out->err);
        return elapsed;
    }

    // The tool's start-up on `db`: process, opening, schema read (the median
    // of three runs of a one-statement script written into `dir`).
    double startup(const fs::path& db, const fs::path& dir) const {
        const fs::path script = dir / "startup.sql";
        write_file(script, "SELECT count(*) FROM sqlite_master;\n");
        std::vector<double> runs;
        for (int i = 0; i < 3; ++i) runs.push_back(run(db, script));
        return median(std::move(runs));
    }

    // The output of one statement.
    std::string query(const fs::path& db, const std::string& sql) const {
        auto out = support::run_command({path_, "-batch", db.string(), sql});
        if (!out || out->exit_code() != 0) die("sqlite3 query failed: " + sql);
        return out->out;
    }

private:
    std::string path_;
};

}  // namespace bench_util
