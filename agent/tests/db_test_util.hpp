#pragma once
// Helpers for the store tests: a database in a temp dir opened with short
// time-outs, and raw SQLite access beside the pool.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "agent/db/database.hpp"
#include "agent/db/migrations.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/process.hpp"
#include "support/testing/test_support.hpp"

namespace dbtest {

inline agent_types::db::PoolSettings quick_pool() {
    agent_types::db::PoolSettings s;
    s.connection_timeout = std::chrono::seconds(3);
    return s;
}

inline agent::db::DatabaseOptions options_for(const std::filesystem::path& path) {
    agent::db::DatabaseOptions o;
    o.database_path = path;
    o.log_directory = path.parent_path() / "logs";
    o.pool = quick_pool();
    return o;
}

inline agent::db::Database open_ok(const std::filesystem::path& path) {
    auto db = agent::db::open_database(options_for(path));
    if (!db) ADD_FAILURE() << db.error().display();
    return std::move(*db);
}

// Statements run on traced connections, as SQLite saw them (placeholders unexpanded).
inline std::mutex trace_mutex;
inline std::vector<std::string> traced;

inline int trace_statement(unsigned, void*, void*, void* sql) {
    std::lock_guard lock(trace_mutex);
    traced.emplace_back(static_cast<const char*>(sql));
    return 0;
}

// The statements traced since the last call.
inline std::vector<std::string> take_traced() {
    std::lock_guard lock(trace_mutex);
    std::vector<std::string> out;
    out.swap(traced);
    return out;
}

// Options whose pool connections report every statement they run to `take_traced`.
inline agent::db::DatabaseOptions traced_options(const std::filesystem::path& path) {
    auto options = options_for(path);
    options.pool.open = [](const std::filesystem::path& p) {
        auto c = agent_types::db::Connection::open(p);
        if (c) sqlite3_trace_v2(c->raw(), SQLITE_TRACE_STMT, trace_statement, nullptr);
        return c;
    };
    return options;
}

// A fresh store in a temp dir, opened through the pool.
class StoreFixture : public testing::Test {
protected:
    support::testing::TempDir dir;
    std::filesystem::path path = dir / "data.db";
    agent::db::Database db = open_ok(path);
    agent_types::db::DbHandle handle = db.handle();
};

// A process record as the real-time watcher stores it.
inline agent_types::survey::process::SurveyProcess bash_process() {
    agent_types::survey::process::SurveyProcess p;
    p.process.path = "/usr/bin/bash";
    p.process.pid = 4242;
    p.process.commandLine = "bash -l";
    p.hashes.sha256 = std::string(64, 'a');
    p.realTime = true;
    return p;
}

// A memory finding as the scan stores it in memscan_temp.
inline agent_types::survey::memscan::SurveyMemScan memscan_finding(std::uint32_t pid, std::optional<std::string> bytes) {
    agent_types::survey::memscan::SurveyMemScan m;
    m.pid = pid;
    m.bytes = std::move(bytes);
    m.method = agent_types::survey::MemscanMethod::BinaryHeader;
    m.started = support::UtcTime::from_unix(1641232510, 250000000);
    m.hashes.sha256 = "ab" + std::to_string(pid);
    return m;
}

// A raw connection of its own (not from the pool).
class Raw {
public:
    explicit Raw(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close_v2(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Runs a batch; returns the error text or "".
    std::string exec(const std::string& sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
        std::string out = rc == SQLITE_OK ? "" : (err ? err : "error");
        sqlite3_free(err);
        return out;
    }
    // All rows, each column as text ("NULL" for null), columns joined by '|'.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            out.push_back(std::string("ERROR: ") + sqlite3_errmsg(db_));
            return out;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i > 0) line += '|';
                const unsigned char* t = sqlite3_column_text(st, i);
                line += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(line);
        }
        if (rc != SQLITE_DONE) out.push_back(std::string("ERROR: ") + sqlite3_errmsg(db_));
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? "<none>" : r.front();
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Runs scripts 1..version on a raw connection and writes the State row.
inline void build_version(const std::filesystem::path& path, int version, const std::string& extra_state = "") {
    Raw raw(path);
    for (int i = 0; i < version; ++i) {
        std::string script(agent::db::MIGRATIONS[static_cast<std::size_t>(i)]);
        EXPECT_EQ(raw.exec(script), "") << "script " << i + 1;
    }
    if (version > 0) {
        std::string data = "{\"lastRtsProcessId\":0,\"lastRtsMemscanId\":0,\"schemaVersion\":" +
                           std::to_string(version) + extra_state + "}";
        EXPECT_EQ(raw.exec("insert into state (key, data) values ('_state', '" + data + "')"), "");
    }
}

// The schema as text: "type name\nsql\n" per object, in creation order.
inline std::string schema_text(const std::filesystem::path& path) {
    Raw raw(path);
    std::string out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw.get(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        out += "-- ";
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out += ' ';
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        out += '\n';
        const unsigned char* sql = sqlite3_column_text(st, 2);
        out += sql ? reinterpret_cast<const char*>(sql) : "NULL";
        out += '\n';
    }
    sqlite3_finalize(st);
    return out;
}

inline std::string state_data(const std::filesystem::path& path) {
    Raw raw(path);
    return raw.one("select data from state where key = '_state'");
}

inline std::string golden(const std::string& name) {
    return support::testing::slurp(std::filesystem::path(ZORV_TEST_DATA_DIR) / name);
}

}  // namespace dbtest
