#pragma once
// An extension as the server delivers it or as it is loaded from a local file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/error.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::extensions {

struct ExtensionDefinition {
    // Fields in JSON key order. A definition read from JSON leaves missing
    // keys absent; only `defaults()` fills name and type.
    std::optional<std::string> id;
    std::optional<std::string> extensionId;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> body;  // the script, plain or Base64
    std::optional<nlohmann::json> args;
    std::optional<nlohmann::json> globals;

    // name "Unknown", type "Collection", everything else absent.
    static ExtensionDefinition defaults();

    // The defaults with id and extensionId set to the file's name (its last
    // path component; "unknown" when there is none, it is "..", or it is not
    // UTF-8) and body set to the file's text. The read goes through the host
    // file reader: FIFOs and devices are refused, text that is not UTF-8 gives
    // "stream did not contain valid UTF-8". The error is the boxed I/O error.
    [[nodiscard]] static std::expected<ExtensionDefinition, support::BoxedError> from_file(
        const std::filesystem::path& path);

    // The JSON object: the seven keys in field order, absent values null.
    void write_json(support::JsonWriter& w) const;

    friend bool operator==(const ExtensionDefinition&, const ExtensionDefinition&) = default;
};

// The label a local extension file is known by (see `from_file`).
std::string extension_label(const std::filesystem::path& path);

}  // namespace agent_types::extensions
