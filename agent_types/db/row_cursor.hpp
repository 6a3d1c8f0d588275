#pragma once
// A cursor over the rows of one table, read one row per call on a freshly
// drawn connection: "SELECT id,data FROM <table> WHERE id >= ?1 (or > ?1)
// ORDER BY id ASC LIMIT 1". Each row's data column (JSON text) is read into
// the record.
//
// A row whose data cannot become the record (NULL, a number, text that is
// not JSON, JSON the reader rejects) is skipped with a WARN line naming the
// row, and the cursor goes on. A failure not tied to one row (no connection,
// a failing query) ends the cursor: it is logged at WARN and kept for
// `error()`. A cursor that has returned nothing once stays ended.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_types/db/handle.hpp"
#include "agent_types/json/reader.hpp"

namespace agent_types::db {

struct CursorSpec {
    std::string_view table;
    std::string_view log_target;
    std::string_view failure_message;  // "Cannot fetch next user: "
    bool after_start = false;          // rows with id > start (else id >= start)
    // When set, a shorter text the row may be read from instead of its data,
    // for records whose reader would copy a large member the cursor's user
    // never looks at. It must parse exactly when the data does and give the
    // same record without that member; when it does not parse, the data
    // itself is read, so a skipped row's reason stays the data's own.
    std::optional<std::string> (*shorten)(std::string_view data) = nullptr;
};

namespace detail {
// One step of a cursor: the next row's id and record, nothing at the end, or
// the failure that ends the cursor. Rows that cannot be read are skipped here.
struct RowStep {
    std::int64_t id = 0;
    json::Value data;
};
[[nodiscard]] StoreResult<std::optional<RowStep>> next_row(const DbHandle& handle, const CursorSpec& spec,
                                                           std::int64_t& position,
                                                           const std::function<bool(const RowStep&)>& accept);
void log_skipped_row(const CursorSpec& spec, std::int64_t id, const std::string& reason);
}  // namespace detail

template <class Record>
class RowCursor {
public:
    using Reader = std::expected<Record, json::ReadError> (*)(const json::Value&);

    RowCursor(DbHandle handle, CursorSpec spec, Reader reader, std::int64_t start)
        : handle_(std::move(handle)), spec_(spec), reader_(reader), position_(start) {}

    // The next record, or nothing once the rows (or the cursor) have ended.
    std::optional<Record> next() {
        if (!active_) return std::nullopt;
        std::optional<Record> record;
        std::int64_t id = 0;
        auto step = detail::next_row(handle_, spec_, position_, [&](const detail::RowStep& row) {
            auto r = reader_(row.data);
            if (!r) {
                detail::log_skipped_row(spec_, row.id, r.error().display());
                return false;
            }
            record = std::move(*r);
            id = row.id;
            return true;
        });
        if (!step) {
            error_ = step.error();
            active_ = false;
            return std::nullopt;
        }
        if (!*step) {
            active_ = false;
            return std::nullopt;
        }
        last_id_ = id;
        return record;
    }

    bool active() const { return active_; }
    // The failure that ended the cursor, if one did.
    const std::optional<StoreError>& error() const { return error_; }
    // Where the next read starts.
    std::int64_t position() const { return position_; }

protected:
    std::optional<std::int64_t> last_id_;

private:
    DbHandle handle_;
    CursorSpec spec_;
    Reader reader_;
    bool active_ = true;
    std::int64_t position_ = 0;
    std::optional<StoreError> error_;
};

}  // namespace agent_types::db
