#pragma once
// The argument of every store operation: the shared pool, metrics and state
// write lock. Copies share all three; a handle holds no connection.
#include <memory>
#include <mutex>

#include "agent_types/db/metrics.hpp"
#include "agent_types/db/pool.hpp"
#include "agent_types/db/store_error.hpp"

namespace agent_types::db {

struct DbHandle {
    std::shared_ptr<Pool> pool;
    SharedMetrics metrics;
    // Serialises the writers that must not interleave (State saves,
    // real-time process inserts, bulk inserts). Guards no data.
    std::shared_ptr<std::mutex> lock;

    // Draws one pooled connection (the pool's error when none comes in time).
    [[nodiscard]] StoreResult<PooledConnection> connection() const {
        auto c = pool->get();
        if (!c) return std::unexpected(StoreError(c.error()));
        return std::move(*c);
    }
};

}  // namespace agent_types::db
