/*
 * Turns the texts of one source item into script candidates, one per call; the three public
 * functions differ only in the label they pass to a common builder, and each call uses up one text
 * of the CandidateTexts it is given, whichever function makes it.
 */
#include "agent_types/survey/script_candidate.hpp"

namespace agent_types::survey::script {

ScriptCandidate ScriptCandidate::fresh() {
    ScriptCandidate c;
    c.created = support::UtcTime::now();
    return c;
}

std::optional<std::string> CandidateTexts::next() {
    if (next_ == texts_.end()) return std::nullopt;
    // Elements of a set are const, so the text is copied out; the builder can then move its own
    // copy into the path.
    return *next_++;
}

namespace {
std::optional<ScriptCandidate> build(CandidateTexts& texts, const char* label, const std::optional<support::UtcTime>& time) {
    auto text = texts.next();
    if (!text) return std::nullopt;
    ScriptCandidate c = ScriptCandidate::fresh();
    c.path = std::filesystem::path(std::move(*text));
    c.source = label;
    c.time = time;
    return c;
}
}  // namespace

std::optional<ScriptCandidate> from_autostart_parameter(CandidateTexts& texts, const std::optional<support::UtcTime>& time) {
    return build(texts, "AutoStart Parameter", time);
}
std::optional<ScriptCandidate> from_process_argument(CandidateTexts& texts, const std::optional<support::UtcTime>& event_time) {
    return build(texts, "Process Argument", event_time);
}
std::optional<ScriptCandidate> from_artifact_parameter(CandidateTexts& texts, const std::optional<support::UtcTime>& time) {
    return build(texts, "Artifact Parameter", time);
}

}  // namespace agent_types::survey::script
