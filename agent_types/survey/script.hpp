#pragma once
// Script items: script text found in a command line or a script file, and
// the detection of inline scripts on process command lines.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/json.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace re2 {
class RE2;
}

namespace agent_types::survey::process {
struct SurveyProcess;
}

namespace agent_types::survey::script {

struct ScriptItem {
    std::optional<std::string> itemId;
    std::optional<std::string> md5;
    std::optional<std::string> sha1;
    std::optional<std::string> sha256;
    std::optional<std::string> ssdeep;
    std::optional<std::string> content;
    std::uint64_t size = 0;  // byte length of content
    std::optional<std::filesystem::path> path;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::optional<std::string> commandLine;
    std::optional<std::string> processSha1;
    std::optional<std::string> owner;
    std::optional<support::UtcTime> started;
    std::optional<std::string> processId;
    bool realTime = false;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const ScriptItem&, const ScriptItem&) = default;
};

// An interpreter that runs a script given inline on its command line. The
// patterns are case-sensitive and searched (not anchored unless they say so).
struct ScriptInterpreter {
    std::string name;                          // the item's type
    std::shared_ptr<const re2::RE2> exe;       // against the process name
    std::shared_ptr<const re2::RE2> command;   // a word introducing the script
    std::shared_ptr<const re2::RE2> encoded;   // a word introducing an encoded script
};

// powershell, python, perl, in that order; built once, then read-only.
const std::vector<ScriptInterpreter>& SCRIPT_INTERPRETERS();

// The 44 executable names treated as script hosts, in their fixed order.
std::span<const std::string_view> script_hosts();

// Whether the file stem of `path` (its final component without the last
// extension, as UTF-8 text) is exactly one of `script_hosts()`: python3.11
// gives python3, .bashrc stays .bashrc. No stem, or one that is not UTF-8,
// is no host.
bool is_script_host(const std::filesystem::path& path);

// The records, in list order, whose executable path text (invalid UTF-8
// replaced, trimmed) is not empty and whose path is a script host. The
// pointers borrow from `processes`.
std::vector<const process::SurveyProcess*> script_host_processes(const std::vector<process::SurveyProcess>& processes);
// The records, in list order, whose path text (as above) is not empty.
std::vector<const process::SurveyProcess*> processes_with_path(const std::vector<process::SurveyProcess>& processes);

// The inline script of one process: its decodedPayload (type powershell), or
// the words after the first command flag of the interpreter that its name
// matches, joined by single blanks. The item has the process fields filled,
// realTime false, and no digests, size, name or itemId yet. Fails with "No
// script found".
[[nodiscard]] std::expected<ScriptItem, support::MessageError> detect_script(const process::SurveyProcess& process);

// The finished script items of a list of processes, in list order, one per
// `next()`: processes without a script are passed over. Borrows the list.
class ScriptItems {
public:
    explicit ScriptItems(const std::vector<process::SurveyProcess>& processes) : processes_(&processes) {}
    explicit ScriptItems(std::vector<process::SurveyProcess>&&) = delete;  // would dangle
    std::optional<ScriptItem> next();

private:
    const std::vector<process::SurveyProcess>* processes_;
    std::size_t next_ = 0;
};
inline ScriptItems build_scripts(const std::vector<process::SurveyProcess>& processes) {
    return ScriptItems(processes);
}
ScriptItems build_scripts(std::vector<process::SurveyProcess>&&) = delete;  // would dangle

}  // namespace agent_types::survey::script
