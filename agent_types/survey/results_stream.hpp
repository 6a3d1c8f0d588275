#pragma once
// The results stream: a finished survey cut into named upload parts (JSON
// lines of one kind each, a little over 1 MiB at most, plus one raw image per
// memory finding), the upload manifest, the clean-up of the temp tables, and
// the reader of the server's list of image upload addresses.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/db/client.hpp"
#include "agent_types/db/handle.hpp"
#include "agent_types/db/row_cursor.hpp"
#include "agent_types/json/read_error.hpp"
#include "agent_types/signals.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/results.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "support/error.hpp"

namespace agent_types::survey::results {

// A part's lines may total this many bytes (without their "\n"); the line
// that passes it still goes into the part and closes it.
inline constexpr std::size_t PART_LIMIT = 1048576;

// One uploadable object: "process-0" and its lines (each ended by "\n"), or
// "{sha256}.mem" and the image bytes.
struct ResultsPart {
    std::string name;
    std::string bytes;

    friend bool operator==(const ResultsPart&, const ResultsPart&) = default;
};

// The walk order of a full survey: event, application, artifact, autostart,
// connection, extension, process, module, driver, account, memscan, script,
// filerep, memscanbinary.
std::vector<SurveyItemKind> default_kind_order();

namespace detail {

using MemScanCursor = db::RowCursor<memscan::SurveyMemScan>;

// The walk both streams share. The memory cursors are given by the owner
// (temp-table or real-time ones).
class ResultsWalk {
public:
    ResultsWalk(const SurveyOutput& output, db::DbHandle db, std::unique_ptr<MemScanCursor> first_memory,
                std::unique_ptr<MemScanCursor> second_memory);

    [[nodiscard]] std::expected<void, support::BoxedError> set_kinds(std::vector<SurveyItemKind> kinds);
    std::optional<ResultsPart> next_part();
    [[nodiscard]] db::StoreResult<void> prune();
    void remove_temp_tables();
    const std::optional<db::StoreError>& error() const { return error_; }

    const db::DbHandle& handle() const { return db_; }
    MemScanCursor& first_memory() { return *first_memory_; }
    const MemScanCursor& first_memory() const { return *first_memory_; }
    void replace_first_memory(std::unique_ptr<MemScanCursor> cursor) { first_memory_ = std::move(cursor); }

private:
    bool is_list_kind(SurveyItemKind kind) const;
    std::size_t list_size(SurveyItemKind kind) const;
    bool stays_on_current() const;
    void advance();
    std::optional<ResultsPart> next_image();
    // Appends the next line of `kind` (and its "\n") to `buffer`; its length
    // without the "\n", or nothing when the kind has no further item.
    std::optional<std::size_t> next_line(SurveyItemKind kind, std::string& buffer);
    template <class Item>
    std::optional<std::size_t> append_line(SurveyItemKind kind, const Item& item, std::string& buffer);
    template <class Item>
    std::optional<Item> next_row(MemScanCursor& cursor);
    template <class Cursor>
    void note_end(const Cursor& cursor);
    template <class Item>
    void add_file_rep(const Item& item, SurveyItemKind kind, const char* label);

    const SurveyOutput* output_;
    std::vector<SurveyItemKind> kinds_;
    std::size_t kind_index_ = 0;
    std::size_t item_index_ = 0;
    std::uint32_t part_number_ = 0;
    bool started_ = false;
    event::EventTempCursor events_;
    user::UserTempCursor users_;
    std::unique_ptr<MemScanCursor> first_memory_;
    std::unique_ptr<MemScanCursor> second_memory_;
    db::DbHandle db_;
    // Keyed by SHA-1 text, so the records go out in ascending SHA-1 order.
    std::map<std::string, FileRepItem> file_reps_;
    std::optional<std::map<std::string, FileRepItem>::const_iterator> file_rep_next_;
    std::optional<db::StoreError> error_;
};

}  // namespace detail

// The stream over a full survey: the output's lists plus the temp tables
// event_temp, user_temp and (twice: lines, then images) memscan_temp.
class SurveyResults {
public:
    SurveyResults(const SurveyOutput& output, db::DbHandle db);

    // Replaces the kind order; only before the first part. A list that names a
    // kind twice, or puts filerep before a kind that feeds it, is refused.
    [[nodiscard]] std::expected<void, support::BoxedError> set_kinds(std::vector<SurveyItemKind> kinds);
    // The next part, or nothing once the walk is over.
    std::optional<ResultsPart> next_part() { return walk_.next_part(); }
    // Deletes the temp rows the permanent tables already hold (events, users,
    // memory findings, in that order); the first error ends it.
    [[nodiscard]] db::StoreResult<void> prune() { return walk_.prune(); }
    // Drops the temp tables; a failure is logged, the tables stay.
    void remove_temp_tables() { walk_.remove_temp_tables(); }
    // The first store failure any cursor met (a walk with one has failed).
    const std::optional<db::StoreError>& error() const { return walk_.error(); }

private:
    detail::ResultsWalk walk_;
};

// The stream over an incremental scan: the output's lists, event_temp,
// user_temp and (twice) the real-time table rts_memscan.
class IncrementalScanResults {
public:
    IncrementalScanResults(const SurveyOutput& output, db::DbHandle db);

    [[nodiscard]] std::expected<void, support::BoxedError> set_kinds(std::vector<SurveyItemKind> kinds);
    std::optional<ResultsPart> next_part() { return walk_.next_part(); }
    [[nodiscard]] db::StoreResult<void> prune() { return walk_.prune(); }
    void remove_temp_tables() { walk_.remove_temp_tables(); }
    const std::optional<db::StoreError>& error() const { return walk_.error(); }

    // The memscan lines start after row `id`; the images keep reading from
    // the first row.
    void set_memscan_start(std::int64_t id);
    // The id of the last memscan line's row, or the start id before the first.
    std::int64_t memscan_position() const;

private:
    detail::ResultsWalk walk_;
    std::int64_t memscan_start_ = 0;
};

// Drops the temp copies of `tables` (all three by default); a failure is
// logged ("Unable to remove temporary tables: ..."), the tables stay.
void remove_temp_tables(const db::DbHandle& db,
                        std::span<const std::string_view> tables = db::client::TEMP_TABLES);

// {"surveyInfo": {...}, "hostInfo": {...}} in that order; callers append
// "files" last.
nlohmann::ordered_json manifest_to_value(const SurveyOutput& output);

// One entry of the server's list of image upload addresses.
struct MemscansForUpload {
    std::optional<std::string> sha256;
    std::optional<std::string> md5;
    std::optional<std::string> url;

    friend bool operator==(const MemscansForUpload&, const MemscansForUpload&) = default;
};

// Reads the reply body of an upload-address request and takes its "urls"
// array (which must be there once). Each entry is an object with any of
// "sha256", "md5", "url" or an array of exactly those three.
[[nodiscard]] std::expected<std::vector<MemscansForUpload>, json::ReadError> parse_memscans_for_upload(
    std::string_view body);

}  // namespace agent_types::survey::results
