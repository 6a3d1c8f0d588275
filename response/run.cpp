#include "response/run.hpp"

#include "agent_web/url.hpp"
#include "response/api_groups.hpp"

namespace response {

using agent_types::extensions::addition::push_output;

void append_output(ExtensionRun& run, std::string text) {
    if (run.output_truncated) return;
    if (text.size() > OUTPUT_LIMIT - run.output_bytes) {
        run.output_truncated = true;
        push_output(run.result.output, std::string(OUTPUT_TRUNCATED));
        return;
    }
    run.output_bytes += text.size();
    push_output(run.result.output, std::move(text));
}

void append_final_entry(ExtensionRun& run, std::string text) {
    if (text.size() > OUTPUT_LIMIT) {
        // Back up to the first byte of a character.
        std::size_t end = OUTPUT_LIMIT;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    push_output(run.result.output, std::move(text));
}

nlohmann::json lookup_value(const std::optional<nlohmann::json>& value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto it = value->find(key);
    return it != value->end() ? *it : nlohmann::json(nullptr);
}

std::string api_host_name(const ExtensionRun& run) {
    if (!run.context.api_url) return {};
    const auto url = agent_web::parse_url(*run.context.api_url);
    return url && url->host ? *url->host : std::string();
}

std::optional<nlohmann::json> merge_values(const std::optional<nlohmann::json>& first,
                                           const std::optional<nlohmann::json>& second) {
    if (!first) return second;
    if (!second) return first;
    nlohmann::json merged = nullptr;
    for (const nlohmann::json* side : {&*first, &*second}) {
        if (!side->is_object()) continue;
        for (const auto& [key, member] : side->items()) merged[key] = member;
    }
    return merged;
}

std::expected<void, support::BoxedError> register_runtime(LuaState& state, const ExtensionRunHandle& handle) {
    return register_runtime(state, handle.run_ref());
}

}  // namespace response
