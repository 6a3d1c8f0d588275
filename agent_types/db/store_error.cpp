/*
 * Builds the texts of pool timeouts and answers questions about a StoreError by looking into its
 * variant. The is_ tests apply to SQLite payloads; display, debug and source go to whichever error
 * is held.
 */
#include "agent_types/db/store_error.hpp"

#include <fmt/format.h>

namespace agent_types::db {

std::string PoolError::display() const {
    std::string text = "timed out waiting for connection";
    if (last_error_) {
        text += ": ";
        text += *last_error_;
    }
    return text;
}

std::string PoolError::debug() const {
    if (!last_error_) return "Error(None)";
    return fmt::format("Error(Some({}))", support::debug_quote(*last_error_));
}

bool StoreError::is_no_rows() const {
    const auto* e = sqlite();
    return e != nullptr && e->kind() == SqliteError::Kind::QueryReturnedNoRows;
}

// A pool timeout gives false here, even when its last error text speaks of a locked database.
bool StoreError::is_busy() const {
    const auto* e = sqlite();
    return e != nullptr && e->is_busy();
}

std::string StoreError::display() const {
    // Every payload type must offer display, or this visit does not compile.
    return std::visit([](const auto& e) { return e.display(); }, payload_);
}

std::string StoreError::debug() const {
    return std::visit([](const auto& e) { return e.debug(); }, payload_);
}

std::optional<support::BoxedError> StoreError::source() const {
    return std::visit([](const auto& e) { return e.source(); }, payload_);
}

}  // namespace agent_types::db
