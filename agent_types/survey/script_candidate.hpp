#pragma once
// Script candidates: texts from autostart parameters, process arguments and
// artifact parameters that may name script files, as the survey's script
// step collects and searches them.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "support/time.hpp"

namespace agent_types::survey::script {

struct ScriptCandidate {
    std::optional<std::filesystem::path> path;
    // Where the text came from: "AutoStart Parameter", "Process Argument",
    // "Artifact Parameter".
    std::optional<std::string> source;
    // Filled by the script step when it examines the candidate.
    std::optional<std::string> content;
    std::optional<std::string> script_type;
    std::optional<std::string> command_line;
    bool exists = false;
    bool is_script = false;
    // The source item's time, when it has one.
    std::optional<support::UtcTime> time;
    support::UtcTime created;

    // Path and texts absent, no time, created now (UTC).
    static ScriptCandidate fresh();
};

// The distinct texts of one source item, handed out one at a time (in the
// set's order, which callers must not rely on).
class CandidateTexts {
public:
    explicit CandidateTexts(std::set<std::string> texts) : texts_(std::move(texts)), next_(texts_.begin()) {}
    CandidateTexts(const CandidateTexts&) = delete;
    CandidateTexts& operator=(const CandidateTexts&) = delete;
    std::optional<std::string> next();

private:
    std::set<std::string> texts_;
    std::set<std::string>::const_iterator next_;
};

// Each takes the next text as the candidate's path, sets its label and the
// source's time; nothing once the texts are exhausted.
std::optional<ScriptCandidate> from_autostart_parameter(CandidateTexts& texts, const std::optional<support::UtcTime>& time);
std::optional<ScriptCandidate> from_process_argument(CandidateTexts& texts, const std::optional<support::UtcTime>& event_time);
std::optional<ScriptCandidate> from_artifact_parameter(CandidateTexts& texts, const std::optional<support::UtcTime>& time);

}  // namespace agent_types::survey::script
