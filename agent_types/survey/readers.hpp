#pragma once
// Reading stored items back: the inverse of the line writers. Every line a
// writer produces reads back into an equal record (the never-written `id`
// reads back absent). Keys are matched exactly; unknown keys are skipped; a
// known key given twice, a missing required key, a value of the wrong kind
// and an unknown enumeration text fail with the reader's error texts.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_types/extensions/definition.hpp"
#include "agent_types/json/reader.hpp"
#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/enums.hpp"
#include "agent_types/survey/event.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/process.hpp"
#include "agent_types/survey/user.hpp"

namespace agent_types::survey {

// Enumeration readers: the exact text, or {"text": null}.
[[nodiscard]] std::expected<MemscanMethod, json::ReadError> read_memscan_method(const json::Value& v);
[[nodiscard]] std::expected<EventType, json::ReadError> read_event_type(const json::Value& v);
[[nodiscard]] std::expected<PackageManager, json::ReadError> read_package_manager(const json::Value& v);
[[nodiscard]] std::expected<SignatureType, json::ReadError> read_signature_type(const json::Value& v);

// Blocks. Package and Signature also read from arrays in field order.
[[nodiscard]] std::expected<Package, json::ReadError> read_package(const json::Value& v);
[[nodiscard]] std::expected<Signature, json::ReadError> read_signature(const json::Value& v);
// The flattened blocks, read from a whole object (other keys skipped).
[[nodiscard]] std::expected<FileHashes, json::ReadError> read_file_hashes(const json::Value& v);
[[nodiscard]] std::expected<FileTimes, json::ReadError> read_file_times(const json::Value& v);

}  // namespace agent_types::survey

namespace agent_types::survey::process {
// Objects only ("struct SurveyProcess").
[[nodiscard]] std::expected<SurveyProcess, json::ReadError> read_process(const json::Value& v);
[[nodiscard]] std::expected<SurveyProcess, json::ReadError> read_process_text(std::string_view text);

// The next stored process of `values`, starting at `position` (advanced
// past every value it looks at). Values that are not objects, have no
// "path" or a null one, or do not read as a process are skipped silently.
[[nodiscard]] std::optional<SurveyProcess> next_stored_process(std::span<const nlohmann::json> values,
                                                               std::size_t& position);
}  // namespace agent_types::survey::process

namespace agent_types::survey::memscan {
// Objects only ("struct SurveyMemScan").
[[nodiscard]] std::expected<SurveyMemScan, json::ReadError> read_memscan(const json::Value& v);
[[nodiscard]] std::expected<SurveyMemScan, json::ReadError> read_memscan_text(std::string_view text);
}  // namespace agent_types::survey::memscan

namespace agent_types::survey::user {
// Objects, or arrays of the 17 values in field order ("struct UserItem").
[[nodiscard]] std::expected<UserItem, json::ReadError> read_user(const json::Value& v);
[[nodiscard]] std::expected<UserItem, json::ReadError> read_user_text(std::string_view text);
}  // namespace agent_types::survey::user

namespace agent_types::survey::event {
// Objects, or arrays of the 12 values in field order ("struct EventItem").
[[nodiscard]] std::expected<EventItem, json::ReadError> read_event(const json::Value& v);
[[nodiscard]] std::expected<EventItem, json::ReadError> read_event_text(std::string_view text);
}  // namespace agent_types::survey::event

namespace agent_types::extensions {
// Objects, or arrays of the 7 values in field order ("struct ExtensionDefinition");
// every key is optional, "args" and "globals" hold any JSON value.
[[nodiscard]] std::expected<ExtensionDefinition, json::ReadError> read_extension_definition(const json::Value& v);
[[nodiscard]] std::expected<ExtensionDefinition, json::ReadError> read_extension_definition_text(std::string_view text);
}  // namespace agent_types::extensions
