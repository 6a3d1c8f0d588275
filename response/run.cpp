/*
 * Keeps a run's output and survey additions within separate byte budgets, and reads and merges its
 * optional JSON values. Each append compares the new item with the room left and counts only what
 * it keeps; the final entry bypasses the budget. Nothing here locks, so callers reach a shared run
 * through its handle's `with`.
 */
#include "response/run.hpp"

#include <filesystem>

#include "agent_web/url.hpp"
#include "response/api_groups.hpp"

namespace response {

using agent_types::extensions::addition::push_output;

void append_output(ExtensionRun& run, std::string text) {
    // Once set, the flag also drops short texts that would still fit, so the notice appears once
    // and directly follows the kept entries.
    if (run.output_truncated) return;
    // Subtracting from the limit avoids overflow in a sum, and this check keeps the count from
    // passing the limit. With 10 bytes left, a 10-byte text is kept and an 11-byte one ends the
    // output.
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
        // `text[end]` is the first byte dropped. If a three-byte character starts one byte before
        // the limit, `end` steps back once to its lead byte and the whole character goes.
        text.resize(end);
    }
    push_output(run.result.output, std::move(text));
}

// Named, not anonymous: unity builds put the module's files together.
namespace addition_size {

std::size_t text_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }
std::size_t text_size(const std::optional<std::filesystem::path>& path) { return path ? path->native().size() : 0; }

// The texts every record kind shares: ids, hashes, signature and package.
template <class Record>
std::size_t common_text_bytes(const Record& r) {
    std::size_t n = text_size(r.itemId) + text_size(r.instanceId) + r.hashes.md5.size() + r.hashes.sha1.size() +
                    r.hashes.sha256.size() + r.hashes.ssdeep.size() + text_size(r.hashes.error);
    if (r.signature) {
        n += r.signature->issuerName.size() + r.signature->subjectName.size() + r.signature->timestampIssuer.size() +
             r.signature->timestampSubject.size() + r.signature->serialNumber.size();
    }
    if (r.package) n += r.package->packageName.size();
    return n;
}

std::size_t record_text_bytes(const agent_types::survey::artifact::SurveyArtifact& r) {
    const auto& e = r.entry;
    return common_text_bytes(r) + text_size(e.path) + text_size(e.params) + text_size(e.kind) +
           text_size(e.decodedPayload) + text_size(e.name);
}

std::size_t record_text_bytes(const agent_types::survey::autostart::SurveyAutoStart& r) {
    const auto& e = r.entry;
    return common_text_bytes(r) + text_size(e.place) + text_size(e.path) + text_size(e.params) + text_size(e.kind) +
           text_size(e.raw) + text_size(e.decodedPayload) + text_size(e.commandLine) + text_size(e.name);
}

}  // namespace addition_size

std::size_t addition_text_bytes(const SurveyAddition& addition) {
    return std::visit([](const auto& record) { return addition_size::record_text_bytes(record); }, addition);
}

bool append_addition(ExtensionRun& run, SurveyAddition addition) {
    const std::size_t bytes = addition_bytes(addition);
    // A refusal sets no flag, so a smaller addition may still fit later. With 300 bytes left, 45
    // bytes of text count as 301 and are refused, while 44 fit exactly.
    if (bytes > ADDITIONS_LIMIT - run.additions_bytes) return false;
    run.result.additions.push_back(std::move(addition));
    run.additions_bytes += bytes;
    return true;
}

const nlohmann::json* find_value(const std::optional<nlohmann::json>& value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto it = value->find(key);
    return it != value->end() ? &*it : nullptr;
}

// A missing key and a member holding null look the same here; `find_value` tells them apart.
nlohmann::json lookup_value(const std::optional<nlohmann::json>& value, std::string_view key) {
    const nlohmann::json* found = find_value(value, key);
    return found != nullptr ? *found : nlohmann::json(nullptr);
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
    // Null becomes an object at the first member stored, so two empty objects merge to null.
    // {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}.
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
