/*
 * Streams a survey's findings as named parts, kind by kind in a checked order: newline-ended JSON
 * lines cut by size, and decoded memory images, one per part. next_part drives the walk, asking
 * next_line or next_image for data and calling advance when a kind runs dry. While lines are made,
 * append_line also gathers file-reputation records in file_reps_, which the filerep kind reads
 * later, so that kind has to follow its sources. SurveyResults and IncrementalScanResults differ
 * in the memory cursors they supply. The manifest writer and the upload-reply parser stand apart
 * from the walk.
 */
#include "agent_types/survey/results_stream.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agent_types/db/client.hpp"
#include "agent_types/json/reader.hpp"
#include "agent_types/rts/memscan.hpp"
#include "agent_types/survey/json.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace agent_types::survey::results {
namespace {

constexpr std::string_view LOG_TARGET = "agent_types::survey::results";

using Kind = SurveyItemKind;

// The label a kind's items carry into their file-reputation records, or
// nullptr for kinds that give none.
const char* file_rep_label(Kind kind) {
    // A non-null label has two effects: append_line makes a record for the item, and check_kinds
    // refuses the kind after filerep. FileRep itself falls to the default, so writing out the
    // records adds nothing to the map being iterated.
    switch (kind) {
        case Kind::Artifact:
        case Kind::AutoStart:
        case Kind::Process:
        case Kind::Module:
        case Kind::Driver:
            return "file";
        case Kind::Memscan:
            return "memscan";
        case Kind::Script:
            return "script";
        default:
            return nullptr;
    }
}

std::string kind_list_text(const std::vector<Kind>& kinds) {
    std::string out;
    for (Kind k : kinds) {
        if (!out.empty()) out += ", ";
        out += lower_name(k);
    }
    return out;
}

// Each kind at most once, and filerep after every kind that feeds it (the
// records are read only once every feeding kind has been walked).
std::expected<void, support::BoxedError> check_kinds(const std::vector<Kind>& kinds) {
    // One slot per kind named in default_kind_order, indexed by enumerator value. The bound test
    // below keeps a larger value from indexing past the end, so a kind numbered 14 or more is
    // refused until this array grows.
    std::array<bool, 14> seen{};
    bool file_rep_seen = false;
    for (Kind k : kinds) {
        auto index = static_cast<std::size_t>(k);
        if (index >= seen.size())
            return std::unexpected(support::BoxedError::message(
                fmt::format("Unknown item kind {} in the results order", static_cast<unsigned>(k))));
        if (seen[index])
            return std::unexpected(support::BoxedError::message(
                fmt::format("Item kind {} appears twice in the results order: {}", lower_name(k), kind_list_text(kinds))));
        seen[index] = true;
        if (k == Kind::FileRep) file_rep_seen = true;
        // The order {Process, FileRep, Script} fails at Script, whose records would arrive after
        // the map had been read. {Process, FileRep, MemscanBinary} passes, because images carry no
        // label.
        if (file_rep_seen && file_rep_label(k) != nullptr)
            return std::unexpected(support::BoxedError::message(fmt::format(
                "Item kind {} comes after filerep in the results order: {}", lower_name(k), kind_list_text(kinds))));
    }
    return {};
}

}  // namespace

std::vector<SurveyItemKind> default_kind_order() {
    // The constructor installs this list without passing it through check_kinds, so an edit here
    // has to keep the labelled kinds ahead of FileRep by hand.
    return {Kind::Event,   Kind::Application, Kind::Artifact, Kind::AutoStart, Kind::Connection,
            Kind::Extension, Kind::Process,   Kind::Module,   Kind::Driver,    Kind::Account,
            Kind::Memscan, Kind::Script,      Kind::FileRep,  Kind::MemscanBinary};
}

namespace detail {

// Only a pointer to the output is kept, so the output must outlive the walk. The handle is moved
// into db_ while events_ and users_ copy it; members initialise in declaration order, so db_ has
// to be declared after both.
ResultsWalk::ResultsWalk(const SurveyOutput& output, db::DbHandle db, std::unique_ptr<MemScanCursor> first_memory,
                         std::unique_ptr<MemScanCursor> second_memory)
    : output_(&output),
      kinds_(default_kind_order()),
      events_(db),
      users_(db),
      first_memory_(std::move(first_memory)),
      second_memory_(std::move(second_memory)),
      db_(std::move(db)) {}

std::expected<void, support::BoxedError> ResultsWalk::set_kinds(std::vector<SurveyItemKind> kinds) {
    // The kind index, item index and part number all describe a place in the current list, and
    // would point at the wrong kind if the list were swapped in mid-walk.
    if (started_)
        return std::unexpected(
            support::BoxedError::message("The results order cannot change once the first part has been made"));
    // A refused order leaves the previous one in force. A shorter list is accepted, and the kinds
    // it omits are not streamed.
    if (auto checked = check_kinds(kinds); !checked) return checked;
    kinds_ = std::move(kinds);
    return {};
}

// Separates kinds held in the survey output from those read through cursors, the record map or
// images. A new enumerator without a case here counts as a list, and without one in list_size as
// an empty list, so it would be passed over silently.
bool ResultsWalk::is_list_kind(Kind kind) const {
    switch (kind) {
        case Kind::Event:
        case Kind::Account:
        case Kind::Memscan:
        case Kind::FileRep:
        case Kind::MemscanBinary:
            return false;
        default:
            return true;
    }
}

// Kinds that are not lists give 0, so callers test is_list_kind first; otherwise an unread cursor
// would look empty.
std::size_t ResultsWalk::list_size(Kind kind) const {
    switch (kind) {
        case Kind::Process: return output_->processes.size();
        case Kind::Module: return output_->modules.size();
        case Kind::Driver: return output_->drivers.size();
        case Kind::Extension: return output_->extension_results.size();
        case Kind::Application: return output_->applications.size();
        case Kind::AutoStart: return output_->autostarts.size();
        case Kind::Artifact: return output_->artifacts.size();
        case Kind::Connection: return output_->connections.size();
        case Kind::Script: return output_->scripts.size();
        default: return 0;
    }
}

// Whether a cursor has rows left is known only by reading it, so such kinds stay current until a
// read comes back empty. A list of 3 items stays for item_index_ 0 to 2 and is left at 3.
bool ResultsWalk::stays_on_current() const {
    Kind kind = kinds_[kind_index_];
    return !is_list_kind(kind) || item_index_ < list_size(kind);
}

// To the next kind that has something to give; list kinds with an empty list
// are passed over.
void ResultsWalk::advance() {
    // Position and part number belong to a single kind, so both restart here and the first part of
    // each kind is numbered 0.
    ++kind_index_;
    item_index_ = 0;
    part_number_ = 0;
    while (kind_index_ < kinds_.size() && is_list_kind(kinds_[kind_index_]) && list_size(kinds_[kind_index_]) == 0)
        ++kind_index_;
}

template <class Cursor>
void ResultsWalk::note_end(const Cursor& cursor) {
    // The first failure is the one kept; a later cursor that also fails does not overwrite it.
    if (!error_ && cursor.error()) error_ = cursor.error();
}

namespace {

// Takes from an item's members only those a file-reputation record copies
// (top-level md5, sha1, sha256, ssdeep, signature, package and size), with
// the values the item's object form would hold, without building the rest of
// that form (command lines, paths, times ...).
class FileRepMembers final : public JsonSink {
public:
    explicit FileRepMembers(bool with_size) : with_size_(with_size) {}

    const nlohmann::json& value() const { return taken_; }

    using JsonSink::boolean;
    using JsonSink::path;
    using JsonSink::text;
    using JsonSink::time;
    // Each override forwards to inner_ only when takes() agrees. Overriding a name hides its other
    // overloads in the base class, which is why the using declarations above are needed.
    void null(std::string_view key) override {
        if (takes(key)) inner_.null(key);
    }
    void text(std::string_view key, std::string_view value) override {
        if (takes(key)) inner_.text(key, value);
    }
    void path(std::string_view key, const std::filesystem::path& value) override {
        if (takes(key)) inner_.path(key, value);
    }
    void uint(std::string_view key, std::uint64_t value) override {
        if (takes(key)) inner_.uint(key, value);
    }
    void boolean(std::string_view key, bool value) override {
        if (takes(key)) inner_.boolean(key, value);
    }
    void real(std::string_view key, double value) override {
        if (takes(key)) inner_.real(key, value);
    }
    void time(std::string_view key, const support::UtcTime& value) override {
        if (takes(key)) inner_.time(key, value);
    }
    void value(std::string_view key, const nlohmann::json& value) override {
        if (takes(key)) inner_.value(key, value);
    }
    void begin_object(std::string_view key) override {
        // open() has to run first, since it decides whether this container is taken. The end calls
        // use the reverse order, because close() clears taking_ at the outermost level and the
        // closing call would then be lost.
        open(key);
        if (taking_) inner_.begin_object(key);
    }
    void end_object() override {
        if (taking_) inner_.end_object();
        close();
    }
    void begin_array(std::string_view key) override {
        open(key);
        if (taking_) inner_.begin_array(key);
    }
    void end_array() override {
        if (taking_) inner_.end_array();
        close();
    }

private:
    bool wanted(std::string_view key) const {
        return key == "md5" || key == "sha1" || key == "sha256" || key == "ssdeep" || key == "signature" ||
               key == "package" || (with_size_ && key == "size");
    }
    // Inside a container only the contents of a wanted top-level member count.
    bool takes(std::string_view key) const { return depth_ == 0 ? wanted(key) : taking_; }
    // The decision is made at depth 0 and holds for everything inside. A "signature" object sets
    // taking_, so its nested keys pass whatever their names; an unwanted object leaves it false,
    // so an "md5" nested inside it is ignored.
    void open(std::string_view key) {
        if (depth_ == 0) taking_ = wanted(key);
        ++depth_;
    }
    void close() {
        if (--depth_ == 0) taking_ = false;
    }

    bool with_size_;
    // inner_ is constructed on this object and writes into it, so taken_ must stay declared before
    // inner_.
    nlohmann::json taken_ = nlohmann::json::object();
    ValueSink inner_{taken_};
    std::size_t depth_ = 0;
    bool taking_ = false;
};

}  // namespace

template <class Item>
void ResultsWalk::add_file_rep(const Item& item, Kind kind, const char* label) {
    // A script's size is the size of its text, not of a file.
    FileRepMembers members(kind != Kind::Script);
    item.emit(members);
    const nlohmann::json& value = members.value();
    auto sha1 = value.find("sha1");
    // Records are keyed by SHA-1 text, so an item with a missing or null hash leaves none.
    if (sha1 == value.end() || !sha1->is_string()) return;
    // A later item with the same SHA-1 replaces the earlier record, label included. In the default
    // order, a hash met first on a process and then on a memory finding ends up with type
    // "memscan". Keys the filter did not take, such as a script's size, become null in from_value.
    file_reps_.insert_or_assign(sha1->get<std::string>(), FileRepItem::from_value(value, label));
}

template <class Item>
std::optional<std::size_t> ResultsWalk::append_line(Kind kind, const Item& item, std::string& buffer) {
    // The record is made before the line is written, so an item whose line is refused still
    // contributes one.
    if (const char* label = file_rep_label(kind)) add_file_rep(item, kind, label);
    // Written in place; a line the writer refuses is taken back whole.
    const std::size_t start = buffer.size();
    support::JsonWriter writer(buffer);
    item.write_to(writer);
    if (auto written = writer.finish(); !written) {
        buffer.resize(start);
        support::log::warn(LOG_TARGET, "Skipping {} item: {}", lower_name(kind), written.error().display());
        return std::nullopt;
    }
    // The returned length leaves out the newline: a 40-byte line appended to a 100-byte buffer
    // returns 40 and leaves 141 bytes. An empty result means this item was skipped, not that the
    // kind has ended.
    const std::size_t length = buffer.size() - start;
    buffer += '\n';
    return length;
}

namespace {

// The next written line of a list, advancing `index` past skipped items.
template <class Item, class Append>
std::optional<std::size_t> list_line(const std::vector<Item>& items, std::size_t& index, Append&& append) {
    while (index < items.size()) {
        // The index moves before the append, so a refused item is not tried again and the next
        // call resumes behind the last line written.
        const Item& item = items[index++];
        if (auto length = append(item)) return length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::size_t> ResultsWalk::next_line(Kind kind, std::string& buffer) {
    auto append = [&](const auto& item) { return append_line(kind, item, buffer); };
    // Shared by the cursor kinds, whose row types differ. The requires test compiles the bytes
    // step only for rows that have such a member.
    auto from_cursor = [&](auto& cursor, bool clear_bytes) -> std::optional<std::size_t> {
        while (auto row = cursor.next()) {
            if constexpr (requires { row->bytes; }) {
                // The image travels only as its own part.
                if (clear_bytes) row->bytes.reset();
            }
            if (auto length = append(*row)) return length;
        }
        // Rows can stop because of a failed read as well as at the true end. Either way the kind
        // is finished and the walk goes on; the error is only recorded.
        note_end(cursor);
        return std::nullopt;
    };
    switch (kind) {
        case Kind::Process: return list_line(output_->processes, item_index_, append);
        case Kind::Module: return list_line(output_->modules, item_index_, append);
        case Kind::Driver: return list_line(output_->drivers, item_index_, append);
        case Kind::Extension: return list_line(output_->extension_results, item_index_, append);
        case Kind::Application: return list_line(output_->applications, item_index_, append);
        case Kind::AutoStart: return list_line(output_->autostarts, item_index_, append);
        case Kind::Artifact: return list_line(output_->artifacts, item_index_, append);
        case Kind::Connection: return list_line(output_->connections, item_index_, append);
        case Kind::Script: return list_line(output_->scripts, item_index_, append);
        case Kind::Event: return from_cursor(events_, false);
        case Kind::Account: return from_cursor(users_, false);
        case Kind::Memscan: return from_cursor(*first_memory_, true);
        case Kind::FileRep: {
            // The iterator is set on the first request and kept between calls, because a part may
            // fill up halfway through the map. By then the feeding kinds are done, so no insertion
            // disturbs the iteration.
            if (!file_rep_next_) file_rep_next_ = file_reps_.cbegin();
            auto& next = *file_rep_next_;
            while (next != file_reps_.cend()) {
                const FileRepItem& rep = (next++)->second;
                if (auto length = append(rep)) return length;
            }
            return std::nullopt;
        }
        // Images are not lines; next_part sends this kind to next_image before it could get here.
        case Kind::MemscanBinary: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ResultsPart> ResultsWalk::next_image() {
    // Reads the second memory cursor, since the first was used up by the memscan lines, where
    // bytes are cleared. Rows without usable bytes are logged and passed over, so one bad image
    // does not end the kind.
    while (auto row = second_memory_->next()) {
        if (!row->bytes) {
            support::log::warn(LOG_TARGET, "Skipping memory image: no bytes (pid {}, sha256 {})", row->pid,
                               row->hashes.sha256);
            continue;
        }
        auto decoded = support::base64_decode(*row->bytes);
        if (!decoded) {
            support::log::warn(LOG_TARGET, "Skipping memory image: bytes are not valid Base64 (pid {}, sha256 {})",
                               row->pid, row->hashes.sha256);
            continue;
        }
        // The name comes from the decoded bytes, not from the hash stored in the row. Braced
        // initialisers are evaluated left to right, so the hash is taken before the bytes are
        // moved out; keep the two in this order.
        return ResultsPart{multi_hasher::sha256_hex(*decoded) + ".mem", std::move(*decoded)};
    }
    note_end(*second_memory_);
    return std::nullopt;
}

// Makes one part per call and returns nothing once the kinds are used up. Progress lives in the
// members, so each call picks up where the last one stopped.
std::optional<ResultsPart> ResultsWalk::next_part() {
    started_ = true;
    while (kind_index_ < kinds_.size()) {
        if (!stays_on_current()) {
            advance();
            continue;
        }
        const Kind kind = kinds_[kind_index_];
        if (kind == Kind::MemscanBinary) {
            // Every image is a part of its own and PART_LIMIT is not applied to it. The kind stays
            // current until next_image finds no more.
            if (auto image = next_image()) return image;
            advance();
            continue;
        }
        // The name is fixed before the first line goes in.
        ResultsPart part{fmt::format("{}-{}", lower_name(kind), part_number_), {}};
        std::size_t total = 0;
        for (;;) {
            auto length = next_line(kind, part.bytes);
            if (!length) {
                // Moving on does not drop the lines already gathered: the part is returned below
                // under the name it was given for the old kind.
                advance();
                break;
            }
            total += *length;
            // Tested after the line is in, so lines are never split and a part may overshoot by
            // its last one. If the limit were 100, lines of 60, 40 and 10 would share a part: 100
            // is not above the limit, 110 is. Newlines are not counted.
            if (total > PART_LIMIT) {
                ++part_number_;
                return part;
            }
        }
        // Empty when no row gave a line, or when the previous part was cut right after the last
        // one. No empty part is sent; the loop tries the next kind.
        if (!part.bytes.empty()) return part;
    }
    return std::nullopt;
}

db::StoreResult<void> ResultsWalk::prune() {
    support::log::debug(LOG_TARGET, "Pruning temporary data");
    // Stops at the first failure and returns it, leaving the later tables unpruned.
    if (auto r = event::prune_temp_events(db_); !r) return r;
    if (auto r = user::prune_temp_users(db_); !r) return r;
    return memscan::prune_temp_memscans(db_);
}

// The qualification is needed because the unqualified name would find this member function and not
// the free one.
void ResultsWalk::remove_temp_tables() { results::remove_temp_tables(db_); }

}  // namespace detail

// Lines and images get separate cursors because the walk reads memory findings twice. The handle
// is copied each time, not moved, as the order in which these arguments are evaluated is not
// fixed.
SurveyResults::SurveyResults(const SurveyOutput& output, db::DbHandle db)
    : walk_(output, db, std::make_unique<memscan::MemScanTempLineCursor>(db),
            std::make_unique<memscan::MemScanTempCursor>(db)) {}

std::expected<void, support::BoxedError> SurveyResults::set_kinds(std::vector<SurveyItemKind> kinds) {
    return walk_.set_kinds(std::move(kinds));
}

// Both passes use real-time cursors here. memscan_position depends on the first one having exactly
// this type.
IncrementalScanResults::IncrementalScanResults(const SurveyOutput& output, db::DbHandle db)
    : walk_(output, db, std::make_unique<rts::memscan::RtsMemScanCursor>(db),
            std::make_unique<rts::memscan::RtsMemScanCursor>(db)) {}

std::expected<void, support::BoxedError> IncrementalScanResults::set_kinds(std::vector<SurveyItemKind> kinds) {
    return walk_.set_kinds(std::move(kinds));
}

void IncrementalScanResults::set_memscan_start(std::int64_t id) {
    // Kept beside the cursor so that memscan_position has an answer while the cursor reports no
    // last id.
    memscan_start_ = id;
    walk_.replace_first_memory(std::make_unique<rts::memscan::RtsMemScanCursor>(walk_.handle(), id));
}

// With a start of 40 and no last id from the cursor, the position is 40; otherwise it is the
// cursor's last id. The cast is unchecked, so a first cursor of another type would be undefined
// behaviour.
std::int64_t IncrementalScanResults::memscan_position() const {
    // The first memory cursor of this stream is always a real-time one.
    const auto& cursor = static_cast<const rts::memscan::RtsMemScanCursor&>(walk_.first_memory());
    return cursor.last_id().value_or(memscan_start_);
}

// A failure is logged and goes no further, so callers cannot tell whether the tables were dropped.
void remove_temp_tables(const db::DbHandle& db, std::span<const std::string_view> tables) {
    if (auto dropped = db::client::drop_temp_tables(db, tables); !dropped)
        support::log::error(LOG_TARGET, "Unable to remove temporary tables: {}", dropped.error().display());
}

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    // As in the two helpers below, an absent value becomes an explicit null, so its key stays in
    // the manifest.
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_time(const std::optional<support::UtcTime>& time) {
    return time ? nlohmann::ordered_json(support::format_rfc3339(*time)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_count(const std::optional<std::uint64_t>& count) {
    return count ? nlohmann::ordered_json(*count) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order where plain json sorts its keys, so the order of these
// assignments is the order in the manifest.
nlohmann::ordered_json manifest_to_value(const SurveyOutput& output) {
    const SurveyInfo& info = output.info;
    nlohmann::ordered_json survey_info = nlohmann::ordered_json::object();
    survey_info["authenticator"] = optional_text(info.authenticator);
    survey_info["startTime"] = support::format_rfc3339(info.startTime);
    survey_info["endTime"] = optional_time(info.endTime);
    survey_info["scanId"] = optional_text(info.scanId);
    survey_info["surveyVersion"] = info.surveyVersion;
    survey_info["filesCreated"] = optional_count(info.filesCreated);
    survey_info["filesUploaded"] = optional_count(info.filesUploaded);

    nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
    manifest["surveyInfo"] = std::move(survey_info);
    manifest["hostInfo"] = output.host.to_ordered_value();
    return manifest;
}

std::expected<std::vector<MemscansForUpload>, json::ReadError> parse_memscans_for_upload(std::string_view body) {
    using json::FieldSpec;
    using json::ReadError;
    using json::Value;
    using Result = std::expected<void, ReadError>;

    auto parsed = json::parse(body);
    if (!parsed) return std::unexpected(parsed.error());

    static constexpr std::array<FieldSpec, 1> reply_fields{{{"urls", true}}};
    // Points into the parsed tree, so parsed must stay alive until the loop below has finished. It
    // is set only by the callback, and the code after the read relies on that having run.
    const Value* urls = nullptr;
    auto reply = json::read_struct(*parsed, "struct UploadUrls", reply_fields, false,
                                   [&](std::size_t, const Value& v) -> Result {
                                       urls = &v;
                                       return {};
                                   });
    if (!reply) return std::unexpected(reply.error());
    if (urls->kind() != Value::Kind::Array) return std::unexpected(json::invalid_type(*urls, "a sequence"));

    static constexpr std::array<FieldSpec, 3> entry_fields{{{"sha256", false}, {"md5", false}, {"url", false}}};
    std::vector<MemscansForUpload> entries;
    entries.reserve(urls->items().size());
    for (const Value& item : urls->items()) {
        MemscansForUpload entry;
        auto read = json::read_struct(item, "struct MemscansForUpload", entry_fields, true,
                                      [&](std::size_t i, const Value& v) -> Result {
                                          // The index is the field's position in entry_fields: 0
                                          // fills sha256, 1 fills md5 and 2 fills url. Reordering
                                          // that array without changing the selection below would
                                          // put texts in the wrong members.
                                          auto text = json::read_optional(v, json::read_string);
                                          if (!text) return std::unexpected(text.error());
                                          (i == 0 ? entry.sha256 : i == 1 ? entry.md5 : entry.url) = std::move(*text);
                                          return {};
                                      });
        // One unreadable entry fails the whole reply; the entries read before it are discarded.
        if (!read) return std::unexpected(read.error());
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace agent_types::survey::results
