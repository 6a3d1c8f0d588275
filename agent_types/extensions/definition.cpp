/*
 * Makes an extension definition from a local script file and writes a definition as JSON.
 * from_file starts from defaults, takes the identity from extension_label and the body from the
 * file's text.
 */
#include "agent_types/extensions/definition.hpp"

#include "support/host.hpp"
#include "support/text.hpp"

namespace agent_types::extensions {

ExtensionDefinition ExtensionDefinition::defaults() {
    ExtensionDefinition d;
    d.name = "Unknown";
    d.type = "Collection";
    return d;
}

std::string extension_label(const std::filesystem::path& path) {
    // The last component, ignoring empty and "." components as a path walk does.
    const std::string& text = path.native();
    std::string_view last;
    std::size_t pos = 0;
    // Each pass takes the piece up to the next slash. "/opt/./scan.lua/" yields "", "opt", ".",
    // "scan.lua" and "", so the label is scan.lua despite the trailing slash.
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + pos, end - pos);
        if (!piece.empty() && piece != ".") last = piece;
        pos = end + 1;
    }
    if (last.empty() || last == ".." || !support::is_valid_utf8(last)) return "unknown";
    return std::string(last);
}

std::expected<ExtensionDefinition, support::BoxedError> ExtensionDefinition::from_file(
    const std::filesystem::path& path) {
    std::string label = extension_label(path);
    auto text = support::read_host_text(path);
    if (!text) return std::unexpected(support::BoxedError(text.error()));
    ExtensionDefinition d = defaults();
    // The label is copied here and moved on the next line, so the order matters. Files with the
    // same name in different directories get the same id.
    d.id = label;
    d.extensionId = std::move(label);
    d.body = std::move(*text);
    return d;
}

void ExtensionDefinition::write_json(support::JsonWriter& w) const {
    auto json_or_null = [&](std::string_view key, const std::optional<nlohmann::json>& v) {
        w.key(key);
        // The value is embedded as JSON, not as quoted text; an absent one and a stored JSON null
        // look alike in the output.
        if (v) w.value(*v);
        else w.null();
    };
    w.begin_object();
    w.field("id", id);
    w.field("extensionId", extensionId);
    w.field("name", name);
    w.field("type", type);
    w.field("body", body);
    json_or_null("args", args);
    json_or_null("globals", globals);
    w.end_object();
}

}  // namespace agent_types::extensions
