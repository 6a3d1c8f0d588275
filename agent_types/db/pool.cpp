/*
 * Keeps a fixed number of SQLite connection slots filled and lends the connections out. Worker
 * threads turn open requests into idle connections; get takes one from the idle queue, and release
 * hands it back through put_back, which queues it again or closes it and asks for a replacement.
 * One mutex guards the queue and counters, with one condition variable to wake callers and another
 * to wake the workers. Opening and checking connections happen with that mutex released.
 */
#include "agent_types/db/pool.hpp"

#include <algorithm>
#include <pthread.h>
#include <sqlite3.h>

#include "support/log.hpp"

namespace agent_types::db {

namespace {

constexpr std::string_view LOG_TARGET = "agent_types::db::pool";
using SteadyClock = std::chrono::steady_clock;

class SteadyPoolClock final : public PoolClock {
public:
    SteadyClock::time_point now() const override { return SteadyClock::now(); }
};

struct IdleConnection {
    Connection conn;
    SteadyClock::time_point created;
    SteadyClock::time_point idle_since;
};

}  // namespace

// State shared by the pool and its workers. Until shutdown, idle.size() + in_use + to_open +
// opening equals max_size whenever the mutex is free: each step moves a connection from one count
// to another, so closing one must also raise to_open.
struct Pool::Shared {
    std::filesystem::path path;
    PoolSettings settings;

    mutable std::mutex mutex;
    std::condition_variable available;  // a connection went idle, or the pool filled
    std::condition_variable work;       // something for the workers to do
    std::deque<IdleConnection> idle;
    std::size_t in_use = 0;
    std::size_t to_open = 0;     // opens requested, not yet started
    std::size_t opening = 0;     // opens in progress
    std::uint64_t opened_total = 0;
    std::uint64_t closed_total = 0;
    std::optional<std::string> last_error;
    SteadyClock::time_point retry_at{};            // real time: next open attempt after a failure
    std::chrono::milliseconds backoff{100};
    SteadyClock::time_point next_reap{};           // real time
    bool shutdown = false;

    SteadyClock::time_point now() const { return settings.clock->now(); }
    std::size_t total() const { return idle.size() + in_use + to_open + opening; }

    void worker_loop();
    void reap(std::unique_lock<std::mutex>& lock);
};

// Enters and returns with the lock held but gives it up while closing connections, so callers must
// not rely on state read before the call.
void Pool::Shared::reap(std::unique_lock<std::mutex>& lock) {
    const auto t = now();
    std::vector<Connection> retired;
    for (auto it = idle.begin(); it != idle.end();) {
        bool too_old = t - it->created >= settings.max_lifetime;
        bool too_idle = t - it->idle_since >= settings.idle_timeout;
        if (too_old || too_idle) {
            retired.push_back(std::move(it->conn));
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
    if (retired.empty()) return;
    closed_total += retired.size();
    to_open += retired.size();
    lock.unlock();
    retired.clear();  // closes them outside the lock
    lock.lock();
    work.notify_all();
}

void Pool::Shared::worker_loop() {
    std::unique_lock lock(mutex);
    while (!shutdown) {
        const auto real_now = SteadyClock::now();
        if (to_open > 0 && real_now >= retry_at) {
            // Moved to opening before the unlock so that another worker does not take the same
            // request.
            --to_open;
            ++opening;
            lock.unlock();
            auto conn = settings.open(path);
            lock.lock();
            --opening;
            if (conn) {
                const auto t = now();
                ++opened_total;
                backoff = std::chrono::milliseconds(100);
                if (shutdown) break;  // the new connection closes on leaving this scope
                idle.push_back(IdleConnection{std::move(*conn), t, t});
                available.notify_all();
            } else {
                std::string text = conn.error().display();
                support::log::error(LOG_TARGET, "Could not open database connection: {}", text);
                last_error = std::move(text);
                ++to_open;
                // retry_at holds back all workers, not just this one. Successive failures wait
                // 100, 200, 400 ms and so on up to 5 s, and a success returns the step to 100 ms.
                retry_at = SteadyClock::now() + backoff;
                backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(5));
                available.notify_all();  // waiters may report the new last error
            }
            continue;
        }
        if (real_now >= next_reap) {
            // Set before reap, which can drop the lock: another worker would otherwise find the
            // reap still due and start a second one.
            next_reap = real_now + settings.reaper_interval;
            reap(lock);
            continue;
        }
        auto until = next_reap;
        if (to_open > 0) until = std::min(until, retry_at);
        work.wait_until(lock, until);
    }
}

Pool::Pool(std::filesystem::path path, PoolSettings settings) : settings_(std::move(settings)) {
    if (!settings_.clock) settings_.clock = std::make_shared<SteadyPoolClock>();
    if (!settings_.open) settings_.open = [](const std::filesystem::path& p) { return Connection::open(p); };
    if (settings_.worker_threads == 0) settings_.worker_threads = 1;
    shared_ = std::make_shared<Shared>();
    shared_->path = std::move(path);
    shared_->settings = settings_;
    shared_->to_open = settings_.max_size;
    shared_->next_reap = SteadyClock::now() + settings_.reaper_interval;
}

std::shared_ptr<Pool> Pool::create(std::filesystem::path path, PoolSettings settings) {
    std::shared_ptr<Pool> pool(new Pool(std::move(path), std::move(settings)));
    // get needs an owning pointer for each connection it lends; a weak one here keeps the pool
    // from owning itself.
    pool->self_ = pool;
    for (std::size_t i = 0; i < pool->settings_.worker_threads; ++i) {
        // The thread captures Shared rather than the pool, since a pool held by its own workers
        // would never be destroyed.
        auto shared = pool->shared_;
        pool->workers_.emplace_back([shared, i] {
            std::string name = "db-pool-" + std::to_string(i);
            pthread_setname_np(pthread_self(), name.c_str());
            shared->worker_loop();
        });
    }
    return pool;
}

Pool::~Pool() {
    {
        std::lock_guard lock(shared_->mutex);
        // Set under the mutex so that a worker between its shutdown test and its wait cannot miss
        // the wake-up.
        shared_->shutdown = true;
    }
    shared_->work.notify_all();
    shared_->available.notify_all();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    std::deque<IdleConnection> idle;
    {
        std::lock_guard lock(shared_->mutex);
        idle.swap(shared_->idle);
    }
}

const std::filesystem::path& Pool::path() const { return shared_->path; }

// Counts lent connections as well as idle ones, and looks once more after a time-out so that a
// pool filled at the last moment still succeeds.
std::expected<void, PoolError> Pool::wait_filled(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    std::unique_lock lock(shared_->mutex);
    while (shared_->idle.size() + shared_->in_use < settings_.max_size) {
        if (shared_->available.wait_until(lock, deadline) == std::cv_status::timeout &&
            shared_->idle.size() + shared_->in_use < settings_.max_size) {
            return std::unexpected(PoolError(shared_->last_error));
        }
    }
    return {};
}

std::expected<PooledConnection, PoolError> Pool::get() {
    auto self = self_.lock();
    // Fixed once, so that connections discarded by the check do not extend the wait. With a
    // time-out of 0 an idle connection is still handed out, as the queue is looked at before
    // waiting.
    const auto deadline = SteadyClock::now() + settings_.connection_timeout;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        if (!shared_->idle.empty()) {
            IdleConnection ic = std::move(shared_->idle.front());
            shared_->idle.pop_front();
            ++shared_->in_use;
            lock.unlock();
            // The check on checkout: an empty batch must run.
            if (auto ok = ic.conn.execute_batch(""); ok) return PooledConnection(self, std::move(ic.conn), ic.created);
            support::log::warn(LOG_TARGET, "Discarding a database connection that failed its check");
            ic.conn = Connection();
            lock.lock();
            --shared_->in_use;
            ++shared_->closed_total;
            ++shared_->to_open;
            shared_->work.notify_one();
            continue;
        }
        if (shared_->available.wait_until(lock, deadline) == std::cv_status::timeout && shared_->idle.empty()) {
            return std::unexpected(PoolError(shared_->last_error));
        }
    }
}

// Closes connections that outlived max_lifetime while lent out, which reap cannot see. created is
// passed on unchanged, so lending does not extend a lifetime: one opened at minute 0 and returned
// at minute 31 is closed under the 30-minute default.
void Pool::put_back(Connection conn, SteadyClock::time_point created) {
    const auto t = shared_->now();
    std::unique_lock lock(shared_->mutex);
    --shared_->in_use;
    if (shared_->shutdown || t - created >= settings_.max_lifetime) {
        ++shared_->closed_total;
        if (!shared_->shutdown) {
            ++shared_->to_open;
            shared_->work.notify_one();
        }
        lock.unlock();
        return;  // `conn` closes here
    }
    // The front is where get takes from, so recently used connections are reused first and the
    // rest can reach idle_timeout.
    shared_->idle.push_front(IdleConnection{std::move(conn), created, t});
    lock.unlock();
    shared_->available.notify_one();
}

PoolStats Pool::stats() const {
    std::lock_guard lock(shared_->mutex);
    return PoolStats{shared_->idle.size(), shared_->in_use, shared_->to_open + shared_->opening,
                     shared_->opened_total, shared_->closed_total};
}

// A moved-from object has a null pool_, so a connection goes back only once.
void PooledConnection::release() {
    if (!pool_) return;
    if (conn_) {
        if (conn_.in_transaction()) {
            support::log::warn(LOG_TARGET, "A database connection came back with an open transaction; rolled back");
            (void)conn_.execute_batch("ROLLBACK");
        }
        // A statement left part-way through a result can hold a read transaction open, which would
        // go with the connection to its next user.
        for (sqlite3_stmt* s = sqlite3_next_stmt(conn_.raw(), nullptr); s != nullptr; s = sqlite3_next_stmt(conn_.raw(), s)) {
            sqlite3_reset(s);
        }
        pool_->put_back(std::move(conn_), created_);
    }
    // Comes last because dropping the final reference runs ~Pool, which joins the workers.
    pool_.reset();
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        conn_ = std::move(o.conn_);
        created_ = o.created_;
    }
    return *this;
}

PooledConnection::~PooledConnection() { release(); }

}  // namespace agent_types::db
