#pragma once
// The process's pool of SQLite connections.
//
// Background workers open the connections (all of `max_size`, kept filled)
// and run the reaper, which retires connections past their lifetime or idle
// time-out; the workers then open replacements. `get` waits up to the
// connection time-out for a free connection, runs an empty statement batch on
// it as a check (a failing connection is discarded and another taken) and
// hands it out; the connection goes back when the `PooledConnection` ends,
// with any open transaction rolled back and its statements reset.
//
// The pool is shared by `std::shared_ptr`; the workers are stopped and joined
// when the last holder (handle or checked-out connection) lets go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_types/db/connection.hpp"
#include "agent_types/db/store_error.hpp"

namespace agent_types::db {

// The clock the reaper measures ages with (a seam for tests).
class PoolClock {
public:
    virtual ~PoolClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
};

struct PoolSettings {
    std::size_t max_size = 10;
    std::chrono::milliseconds connection_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds max_lifetime = std::chrono::minutes(30);
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
    std::chrono::milliseconds reaper_interval = std::chrono::seconds(30);
    std::size_t worker_threads = 3;
    // Absent: the steady clock.
    std::shared_ptr<const PoolClock> clock;
    // Absent: `Connection::open` of the pool's path. Tests inject failures here.
    std::function<std::expected<Connection, SqliteError>(const std::filesystem::path&)> open;
};

class Pool;

// A connection drawn from the pool; goes back when destroyed.
class PooledConnection {
public:
    PooledConnection() = default;
    PooledConnection(PooledConnection&& o) noexcept = default;
    PooledConnection& operator=(PooledConnection&& o) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() { return conn_; }
    Connection* operator->() { return &conn_; }
    Connection& connection() { return conn_; }

private:
    friend class Pool;
    PooledConnection(std::shared_ptr<Pool> pool, Connection conn, std::chrono::steady_clock::time_point created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    void release();
    std::shared_ptr<Pool> pool_;
    Connection conn_;
    std::chrono::steady_clock::time_point created_{};
};

struct PoolStats {
    std::size_t idle = 0;
    std::size_t in_use = 0;
    std::size_t opening = 0;        // connections still to be opened
    std::uint64_t opened_total = 0;  // connections opened since the start
    std::uint64_t closed_total = 0;  // connections retired or discarded
};

class Pool {
public:
    // Starts the workers and asks them to open `max_size` connections.
    static std::shared_ptr<Pool> create(std::filesystem::path path, PoolSettings settings = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits until the pool holds all its connections, for at most `timeout`.
    [[nodiscard]] std::expected<void, PoolError> wait_filled(std::chrono::milliseconds timeout);
    // Draws a connection, waiting up to the connection time-out.
    [[nodiscard]] std::expected<PooledConnection, PoolError> get();

    PoolStats stats() const;
    const PoolSettings& settings() const { return settings_; }
    const std::filesystem::path& path() const;

    struct Shared;

private:
    friend class PooledConnection;
    Pool(std::filesystem::path path, PoolSettings settings);
    void put_back(Connection conn, std::chrono::steady_clock::time_point created);

    std::weak_ptr<Pool> self_;
    PoolSettings settings_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
};

}  // namespace agent_types::db
