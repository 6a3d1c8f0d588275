/*
 * Turns JSON values back into the survey record types and into extension definitions. Each struct
 * reader passes json::read_struct a table of keys and a callback, which receives a key's position
 * in the table and stores the value in the matching member, so the callback's cases have to follow
 * the table order. A failure is returned as a ReadError and the half-filled record is dropped. The
 * _text variants parse a string first and then call the value reader. Process and memory-scan
 * records also take in the hash block, and processes the time block, as keys of the same object.
 */
#include "agent_types/survey/readers.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace agent_types::survey {

namespace {

using json::FieldSpec;
using json::ReadError;
using json::Value;
using Result = std::expected<void, ReadError>;

// The position in each of these tables is the enumerator's numeric value, because read_enum casts
// the index directly: "CommitFlags" at position 2 becomes static_cast<MemscanMethod>(2). Inserting
// or reordering a name changes what stored text reads as, unless the enum changes with it.
constexpr std::array<std::string_view, 4> MEMSCAN_METHODS{"Unknown", "BinaryHeader", "CommitFlags", "ThreadEntry"};
constexpr std::array<std::string_view, 9> EVENT_TYPES{
    "unknown", "login", "loginExplicitCreds", "lockout", "failedLogin",
    "logout", "addedToAdminGroups", "eventLogCleared", "auditLogCleared"};
constexpr std::array<std::string_view, 4> PACKAGE_MANAGERS{"None", "Deb", "Rpm", "Pacman"};
constexpr std::array<std::string_view, 4> SIGNATURE_TYPES{"None", "Embedded", "Catalog", "Error"};

// Stores a reader's result in a field.
template <class T, class R>
Result put(T& field, R&& result) {
    // On failure the field keeps its former value and the error is passed on. On success the value
    // is moved out of the result, so the result must not be used afterwards.
    if (!result) return std::unexpected(result.error());
    field = std::move(*result);
    return {};
}

// E cannot be deduced from the arguments, so callers name it, while N comes from the table. The
// cast checks nothing itself, so a table paired with the wrong enum would still compile.
template <class E, std::size_t N>
std::expected<E, ReadError> read_enum(const Value& v, const std::array<std::string_view, N>& names) {
    auto index = json::read_variant(v, names);
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
}

std::expected<std::optional<std::string>, ReadError> opt_text(const Value& v) { return json::read_optional(v, json::read_string); }
std::expected<std::optional<support::UtcTime>, ReadError> opt_time(const Value& v) { return json::read_optional(v, json::read_time); }
std::expected<std::optional<bool>, ReadError> opt_bool(const Value& v) { return json::read_optional(v, json::read_bool); }
std::expected<std::optional<std::int64_t>, ReadError> opt_i64(const Value& v) { return json::read_optional(v, json::read_i64); }
std::expected<std::optional<std::filesystem::path>, ReadError> opt_path(const Value& v) {
    // Null is handled here, not by read_optional, because the string still has to be converted to
    // a path after reading.
    if (v.is_null()) return std::optional<std::filesystem::path>{};
    auto s = json::read_string(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::filesystem::path>(std::filesystem::path(*s));
}

// The hash block's keys, offered as fields starting at `base`.
constexpr std::array<FieldSpec, 7> HASH_FIELDS{{{"md5", true}, {"sha1", true}, {"sha256", true}, {"ssdeep", true},
                                                {"size", true}, {"entropy", true}, {"error", false}}};
// The index is relative to HASH_FIELDS: 0 is md5, and 6, the default case, is error. Readers that
// append this block to their own table must subtract its starting position first.
Result hash_field(FileHashes& h, std::size_t i, const Value& v) {
    switch (i) {
        case 0: return put(h.md5, json::read_string(v));
        case 1: return put(h.sha1, json::read_string(v));
        case 2: return put(h.sha256, json::read_string(v));
        case 3: return put(h.ssdeep, json::read_string(v));
        case 4: return put(h.size, json::read_u64(v));
        case 5: return put(h.entropy, json::read_f64(v));
        default: return put(h.error, opt_text(v));
    }
}

constexpr std::array<FieldSpec, 2> TIME_FIELDS{{{"created", false}, {"modified", false}}};
// Index 0 is created and any other index is taken as modified, so callers must pass only 0 or 1.
Result time_field(FileTimes& t, std::size_t i, const Value& v) {
    if (i == 0) return put(t.created, opt_time(v));
    return put(t.modified, opt_time(v));
}

std::expected<std::optional<Package>, ReadError> opt_package(const Value& v) {
    return json::read_optional(v, read_package);
}
std::expected<std::optional<Signature>, ReadError> opt_signature(const Value& v) {
    return json::read_optional(v, read_signature);
}

// Joins two key tables at compile time and keeps their order: entry i of b lands at position A +
// i. That fixed offset lets a reader turn a combined index back into a block index.
template <std::size_t A, std::size_t B>
constexpr std::array<FieldSpec, A + B> join(const std::array<FieldSpec, A>& a, const std::array<FieldSpec, B>& b) {
    std::array<FieldSpec, A + B> out{};
    for (std::size_t i = 0; i < A; ++i) out[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) out[A + i] = b[i];
    return out;
}

}  // namespace

std::expected<MemscanMethod, ReadError> read_memscan_method(const Value& v) { return read_enum<MemscanMethod>(v, MEMSCAN_METHODS); }
std::expected<EventType, ReadError> read_event_type(const Value& v) { return read_enum<EventType>(v, EVENT_TYPES); }
std::expected<PackageManager, ReadError> read_package_manager(const Value& v) { return read_enum<PackageManager>(v, PACKAGE_MANAGERS); }
std::expected<SignatureType, ReadError> read_signature_type(const Value& v) { return read_enum<SignatureType>(v, SIGNATURE_TYPES); }

std::expected<Package, ReadError> read_package(const Value& v) {
    // Both members are plain values, so both keys are flagged true; in all the tables here, a key
    // whose member is optional is flagged false.
    static constexpr std::array<FieldSpec, 2> fields{{{"packageName", true}, {"type", true}}};
    Package p;
    auto r = json::read_struct(v, "struct Package", fields, true, [&](std::size_t i, const Value& f) -> Result {
        if (i == 0) return put(p.packageName, json::read_string(f));
        return put(p.type, read_package_manager(f));
    });
    if (!r) return std::unexpected(r.error());
    return p;
}

std::expected<Signature, ReadError> read_signature(const Value& v) {
    static constexpr std::array<FieldSpec, 7> fields{{{"issuerName", true}, {"signed", false}, {"subjectName", true},
                                                      {"timestampIssuer", true}, {"timestampSubject", true},
                                                      {"type", true}, {"serialNumber", true}}};
    Signature s;
    auto r = json::read_struct(v, "struct Signature", fields, true, [&](std::size_t i, const Value& f) -> Result {
        // signed, at position 1, is the one member here read as optional. The default case stands
        // for position 6, serialNumber; a key appended to the table without a case of its own
        // would be stored there too.
        switch (i) {
            case 0: return put(s.issuerName, json::read_string(f));
            case 1: return put(s.signed_, opt_bool(f));
            case 2: return put(s.subjectName, json::read_string(f));
            case 3: return put(s.timestampIssuer, json::read_string(f));
            case 4: return put(s.timestampSubject, json::read_string(f));
            case 5: return put(s.type, read_signature_type(f));
            default: return put(s.serialNumber, json::read_string(f));
        }
    });
    if (!r) return std::unexpected(r.error());
    return s;
}

std::expected<FileHashes, ReadError> read_file_hashes(const Value& v) {
    FileHashes h;
    // Shares its table and hash_field with the flattened form. The block stands alone here, so the
    // index needs no offset.
    auto r = json::read_struct(v, "struct FileHashes", HASH_FIELDS, false,
                               [&](std::size_t i, const Value& f) { return hash_field(h, i, f); });
    if (!r) return std::unexpected(r.error());
    return h;
}

std::expected<FileTimes, ReadError> read_file_times(const Value& v) {
    FileTimes t;
    auto r = json::read_struct(v, "struct FileTimes", TIME_FIELDS, false,
                               [&](std::size_t i, const Value& f) { return time_field(t, i, f); });
    if (!r) return std::unexpected(r.error());
    return t;
}

namespace process {

namespace {
// The item's own keys first (so their missing-field errors come first), then
// the flattened hash and time blocks.
constexpr std::array<FieldSpec, 28> OWN_FIELDS{{
    {"id", false}, {"itemId", false}, {"instanceId", false}, {"processId", false}, {"path", false},
    {"pid", true}, {"ppid", true}, {"commandLine", false}, {"owner", false}, {"uid", false},
    {"accountId", false}, {"started", false}, {"parentPath", false}, {"processName", false},
    {"parentProcessName", false}, {"grandParentProcessName", false}, {"parentCommandLine", false},
    {"decodedPayload", false}, {"foundOn", false}, {"eventTime", false}, {"bitness", false}, {"name", false},
    {"ppidSpoofed", false}, {"signed", false}, {"signature", false}, {"managed", false}, {"package", false},
    {"realTime", true},
}};
// The joined table has 28 + 7 + 2 = 37 entries: own keys at 0 to 27, hashes at 28 to 34, times at
// 35 and 36. read_process relies on this order when it subtracts offsets.
constexpr auto FIELDS = join(join(OWN_FIELDS, HASH_FIELDS), TIME_FIELDS);
}  // namespace

std::expected<SurveyProcess, ReadError> read_process(const Value& v) {
    // Any other kind of value is refused before read_struct sees it, with the expected type named
    // in the error.
    if (v.kind() != Value::Kind::Object) return std::unexpected(json::invalid_type(v, "struct SurveyProcess"));
    SurveyProcess p;
    // The JSON is flat but the struct is nested: cases 4 to 22 fill the inner HostProcess through
    // this reference, and the remaining cases fill the item itself.
    HostProcess& h = p.process;
    auto r = json::read_struct(v, "struct SurveyProcess", FIELDS, false, [&](std::size_t i, const Value& f) -> Result {
        switch (i) {
            case 0: return put(p.id, opt_i64(f));
            case 1: return put(p.itemId, opt_text(f));
            case 2: return put(p.instanceId, opt_text(f));
            case 3: return put(p.processId, opt_text(f));
            case 4: return put(h.path, opt_path(f));
            case 5: return put(h.pid, json::read_u32(f));
            case 6: return put(h.ppid, json::read_u32(f));
            case 7: return put(h.commandLine, opt_text(f));
            case 8: return put(h.owner, opt_text(f));
            case 9: return put(h.uid, opt_text(f));
            case 10: return put(h.accountId, opt_text(f));
            case 11: return put(h.started, opt_time(f));
            case 12: return put(h.parentPath, opt_path(f));
            case 13: return put(h.processName, opt_text(f));
            case 14: return put(h.parentProcessName, opt_text(f));
            case 15: return put(h.grandParentProcessName, opt_text(f));
            case 16: return put(h.parentCommandLine, opt_text(f));
            case 17: return put(h.decodedPayload, opt_text(f));
            case 18: return put(h.foundOn, opt_time(f));
            case 19: return put(h.eventTime, opt_time(f));
            case 20: return put(h.bitness, json::read_optional(f, json::read_u8));
            case 21: return put(h.name, opt_text(f));
            case 22: return put(h.ppidSpoofed, opt_bool(f));
            case 23: return put(p.signed_, opt_bool(f));
            case 24: return put(p.signature, opt_signature(f));
            case 25: return put(p.managed, opt_bool(f));
            case 26: return put(p.package, opt_package(f));
            case 27: return put(p.realTime, json::read_bool(f));
            default:
                // Index 30 gives 30 - 28 = 2, which is sha256; index 36 skips this branch and
                // gives 36 - 28 - 7 = 1, which is modified. Taking the offsets from the table
                // sizes keeps them right when own keys are added, but a new own key still needs
                // its case above.
                if (i < OWN_FIELDS.size() + HASH_FIELDS.size()) return hash_field(p.hashes, i - OWN_FIELDS.size(), f);
                return time_field(p.times, i - OWN_FIELDS.size() - HASH_FIELDS.size(), f);
        }
    });
    if (!r) return std::unexpected(r.error());
    return p;
}

std::expected<SurveyProcess, ReadError> read_process_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_process(*v);
}

// Finds the next usable process in a list of stored objects. The position belongs to the caller,
// who starts it at 0 and passes it back for each call; a result leaves it just past the element
// returned, and nullopt means the list is used up. Unusable elements are skipped without a report.
// For a number, an object with a null path and a valid record, the first call returns the record
// and leaves the position at 3.
std::optional<SurveyProcess> next_stored_process(std::span<const nlohmann::json> values, std::size_t& position) {
    while (position < values.size()) {
        // The position moves on before any check, so each continue goes to the next element
        // instead of looping on the same one.
        const nlohmann::json& j = values[position++];
        if (!j.is_object()) continue;
        // read_process accepts a record without a path, so this filter is what demands one. It
        // looks at the nlohmann value directly, before any conversion is spent on it.
        auto path = j.find("path");
        if (path == j.end() || path->is_null()) continue;
        auto v = json::from_nlohmann(j);
        if (!v) continue;
        auto p = read_process(*v);
        if (p) return std::move(*p);
    }
    return std::nullopt;
}

}  // namespace process

namespace memscan {

namespace {
// Each key's position is its case number in read_memscan, from id at 0 to realTime at 16. pid,
// method and realTime are flagged true because their members have no absent state.
constexpr std::array<FieldSpec, 17> OWN_FIELDS{{
    {"id", false}, {"itemId", false}, {"instanceId", false}, {"path", false}, {"pid", true}, {"bytes", false},
    {"protection", false}, {"address", false}, {"method", true}, {"owner", false}, {"processSha1", false},
    {"processId", false}, {"foundOn", false}, {"eventTime", false}, {"name", false}, {"started", false},
    {"realTime", true},
}};
// The 17 own keys and 7 hash keys make 24 entries. No time block is joined, since SurveyMemScan
// has no FileTimes member.
constexpr auto FIELDS = join(OWN_FIELDS, HASH_FIELDS);
}  // namespace

std::expected<SurveyMemScan, ReadError> read_memscan(const Value& v) {
    if (v.kind() != Value::Kind::Object) return std::unexpected(json::invalid_type(v, "struct SurveyMemScan"));
    SurveyMemScan m;
    auto r = json::read_struct(v, "struct SurveyMemScan", FIELDS, false, [&](std::size_t i, const Value& f) -> Result {
        switch (i) {
            // emit leaves the row id out, so a line written by it reads back with id absent.
            case 0: return put(m.id, opt_i64(f));
            case 1: return put(m.itemId, opt_text(f));
            case 2: return put(m.instanceId, opt_text(f));
            case 3: return put(m.path, opt_path(f));
            case 4: return put(m.pid, json::read_u32(f));
            case 5: return put(m.bytes, opt_text(f));
            case 6: return put(m.protection, opt_text(f));
            case 7: return put(m.address, opt_text(f));
            case 8: return put(m.method, read_memscan_method(f));
            case 9: return put(m.owner, opt_text(f));
            case 10: return put(m.processSha1, opt_text(f));
            case 11: return put(m.processId, opt_text(f));
            case 12: return put(m.foundOn, opt_time(f));
            case 13: return put(m.eventTime, opt_time(f));
            case 14: return put(m.name, opt_text(f));
            case 15: return put(m.started, opt_time(f));
            case 16: return put(m.realTime, json::read_bool(f));
            // Indexes from 17 up belong to the hash block: 17 gives 0, md5, and 23 gives 6, error.
            default: return hash_field(m.hashes, i - OWN_FIELDS.size(), f);
        }
    });
    if (!r) return std::unexpected(r.error());
    return m;
}

std::expected<SurveyMemScan, ReadError> read_memscan_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_memscan(*v);
}

}  // namespace memscan

namespace user {

std::expected<UserItem, ReadError> read_user(const Value& v) {
    // The record has no flattened blocks, so table positions are used without offsets. The five
    // keys flagged true are those read as a plain string or a 32-bit number; the other twelve
    // members may be absent.
    static constexpr std::array<FieldSpec, 17> fields{{
        {"name", true}, {"priv", true}, {"passwordAge", true}, {"comment", false}, {"scriptPath", false},
        {"fullName", false}, {"numLogon", true}, {"badPasswordCount", true}, {"logonServer", false},
        {"domain", false}, {"logonType", false}, {"uid", false}, {"accountId", false}, {"foundOn", false},
        {"eventTime", false}, {"itemId", false}, {"instanceId", false},
    }};
    UserItem u;
    auto r = json::read_struct(v, "struct UserItem", fields, true, [&](std::size_t i, const Value& f) -> Result {
        switch (i) {
            case 0: return put(u.name, json::read_string(f));
            case 1: return put(u.priv, json::read_u32(f));
            case 2: return put(u.passwordAge, json::read_u32(f));
            case 3: return put(u.comment, opt_text(f));
            case 4: return put(u.scriptPath, opt_text(f));
            case 5: return put(u.fullName, opt_text(f));
            case 6: return put(u.numLogon, json::read_u32(f));
            case 7: return put(u.badPasswordCount, json::read_u32(f));
            case 8: return put(u.logonServer, opt_text(f));
            case 9: return put(u.domain, opt_text(f));
            case 10: return put(u.logonType, opt_text(f));
            case 11: return put(u.uid, opt_text(f));
            case 12: return put(u.accountId, opt_text(f));
            case 13: return put(u.foundOn, opt_time(f));
            case 14: return put(u.eventTime, opt_time(f));
            case 15: return put(u.itemId, opt_text(f));
            default: return put(u.instanceId, opt_text(f));
        }
    });
    if (!r) return std::unexpected(r.error());
    return u;
}

std::expected<UserItem, ReadError> read_user_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_user(*v);
}

}  // namespace user

namespace event {

std::expected<EventItem, ReadError> read_event(const Value& v) {
    // eventType alone is flagged true; the other eleven members are optional.
    static constexpr std::array<FieldSpec, 12> fields{{
        {"eventType", true}, {"recordId", false}, {"eventTime", false}, {"description", false},
        {"userName", false}, {"userId", false}, {"eventId", false}, {"remoteHost", false},
        {"logonType", false}, {"accountId", false}, {"foundOn", false}, {"instanceId", false},
    }};
    EventItem e;
    auto r = json::read_struct(v, "struct EventItem", fields, true, [&](std::size_t i, const Value& f) -> Result {
        switch (i) {
            // The name is looked up in EVENT_TYPES, so "failedLogin" at position 4 becomes the
            // EventType with value 4.
            case 0: return put(e.eventType, read_event_type(f));
            case 1: return put(e.recordId, opt_text(f));
            case 2: return put(e.eventTime, opt_time(f));
            case 3: return put(e.description, opt_text(f));
            case 4: return put(e.userName, opt_text(f));
            case 5: return put(e.userId, opt_text(f));
            case 6: return put(e.eventId, opt_text(f));
            case 7: return put(e.remoteHost, opt_text(f));
            case 8: return put(e.logonType, opt_text(f));
            case 9: return put(e.accountId, opt_text(f));
            case 10: return put(e.foundOn, opt_time(f));
            default: return put(e.instanceId, opt_text(f));
        }
    });
    if (!r) return std::unexpected(r.error());
    return e;
}

std::expected<EventItem, ReadError> read_event_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_event(*v);
}

}  // namespace event

}  // namespace agent_types::survey

namespace agent_types::extensions {

std::expected<ExtensionDefinition, json::ReadError> read_extension_definition(const json::Value& v) {
    // No key is flagged true, so an empty object yields a definition with its members absent.
    static constexpr std::array<json::FieldSpec, 7> fields{{{"id", false}, {"extensionId", false}, {"name", false},
                                                            {"type", false}, {"body", false}, {"args", false},
                                                            {"globals", false}}};
    ExtensionDefinition d;
    // put and opt_text belong to agent_types::survey and are not found by their plain names from
    // this namespace, so this lambda does both jobs: it reads optional text, then stores it.
    auto text = [](std::optional<std::string>& field, const json::Value& f) -> std::expected<void, json::ReadError> {
        auto r = json::read_optional(f, json::read_string);
        if (!r) return std::unexpected(r.error());
        field = std::move(*r);
        return {};
    };
    // args and globals may hold any JSON shape, so they are kept as nlohmann values and this
    // helper has no error to return. A null resets the field, which makes null and a missing key
    // look the same afterwards.
    auto any = [](std::optional<nlohmann::json>& field, const json::Value& f) {
        if (f.is_null()) field.reset();
        else field = json::to_nlohmann(f);
    };
    auto r = json::read_struct(v, "struct ExtensionDefinition", fields, true,
                               [&](std::size_t i, const json::Value& f) -> std::expected<void, json::ReadError> {
                                   switch (i) {
                                       case 0: return text(d.id, f);
                                       case 1: return text(d.extensionId, f);
                                       case 2: return text(d.name, f);
                                       case 3: return text(d.type, f);
                                       case 4: return text(d.body, f);
                                       case 5: any(d.args, f); return {};
                                       default: any(d.globals, f); return {};
                                   }
                               });
    if (!r) return std::unexpected(r.error());
    return d;
}

std::expected<ExtensionDefinition, json::ReadError> read_extension_definition_text(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_extension_definition(*v);
}

}  // namespace agent_types::extensions
