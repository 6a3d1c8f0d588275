/*
 * Finds script text given inline on process command lines and turns it into script items, and
 * tells which executables count as script hosts. ScriptItems walks a borrowed process list and
 * hands each record to detect_script, which fills in the text, the type and the process fields.
 * Its next() then adds digests and size, the name, and the id, in that order, as the name is built
 * from a digest. Host checks and inline detection are separate: the first goes by file stem, the
 * second by regular expressions on the process name.
 */
#include "agent_types/survey/script.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <re2/re2.h>

#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/process.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/shell_words.hpp"
#include "support/text.hpp"

namespace agent_types::survey::script {

void ScriptItem::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("md5", md5);
    s.text("sha1", sha1);
    s.text("sha256", sha256);
    s.text("ssdeep", ssdeep);
    s.text("content", content);
    s.uint("size", size);
    s.path("path", path);
    s.text("name", name);
    s.text("type", type);
    s.uint("pid", pid);
    s.uint("ppid", ppid);
    s.text("commandLine", commandLine);
    s.text("processSha1", processSha1);
    s.text("owner", owner);
    s.time("started", started);
    s.text("processId", processId);
    s.boolean("realTime", realTime);
}

AGENT_TYPES_DEFINE_JSON_FORMS(ScriptItem)

namespace {

// Executable names whose programs run scripts; membership is by file stem.
constexpr std::array<std::string_view, 44> SCRIPT_HOSTS = {
    "at", "appvlp", "bash", "cdb", "cmd", "cscript", "csh", "dotnet", "dxcap", "forfiles", "hh", "ksh", "lua",
    "mavinject", "mftrace", "mshta", "mshtml", "msiexec", "node", "pcalua", "pcwrun", "perl", "powershell",
    "rasautou", "pwsh", "python", "python2", "python3", "regasm", "register-cimprovider", "regsvcs", "rundll32",
    "runonce", "runscripthelper", "schtasks", "sh", "sqlps", "sqltoolsps", "tracker", "tttracer", "vbc",
    "vsjitdebugger", "wscript", "zsh",
};

support::MessageError no_script_found() { return support::MessageError{"No script found"}; }

// A path of nothing but blanks counts as none. True also guarantees that the optional is set,
// which script_host_processes relies on when it dereferences the path.
bool process_has_path_text(const process::SurveyProcess& p) {
    return p.process.path && !support::trim(support::utf8_lossy(p.process.path->native())).empty();
}

std::string join_script_words(std::span<const std::string> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += words[i];
    }
    return out;
}

}  // namespace

// The table is built on the first call, which the language makes thread-safe for a local static,
// and the reference stays valid until the program ends.
const std::vector<ScriptInterpreter>& SCRIPT_INTERPRETERS() {
    static const std::vector<ScriptInterpreter> interpreters = [] {
        // RE2 objects cannot be copied, but an initializer list copies its entries into the
        // vector, so each pattern sits behind a shared pointer.
        const auto pattern = [](const char* text) { return std::make_shared<const RE2>(text); };
        return std::vector<ScriptInterpreter>{
            {"powershell", pattern(R"(^(powershell|powershell\.exe|pwsh|pwsh\.exe)$)"), pattern(R"(^\-(c|command)$)"),
             pattern(R"(^(e|ec|en.*)$)")},
            {"python", pattern(R"(^(python([2-3]\.\d)*(\.exe)*)$)"), pattern(R"(^\-(c)$)"),
             pattern(R"(^(nonexistantignoreme))")},
            {"perl", pattern(R"(^((perl)(\.exe)*)$)"), pattern(R"(^\-(e)$)"), pattern(R"(^(nonexistantignoreme))")},
        };
    }();
    return interpreters;
}

std::span<const std::string_view> script_hosts() { return SCRIPT_HOSTS; }

bool is_script_host(const std::filesystem::path& path) {
    // Every name is ASCII: a stem that is not UTF-8 text equals none of them.
    const std::string stem = path.stem().native();
    return std::ranges::find(SCRIPT_HOSTS, std::string_view(stem)) != SCRIPT_HOSTS.end();
}

std::vector<const process::SurveyProcess*> script_host_processes(const std::vector<process::SurveyProcess>& processes) {
    std::vector<const process::SurveyProcess*> out;
    for (const auto& p : processes) {
        if (process_has_path_text(p) && is_script_host(*p.process.path)) out.push_back(&p);
    }
    return out;
}

std::vector<const process::SurveyProcess*> processes_with_path(const std::vector<process::SurveyProcess>& processes) {
    std::vector<const process::SurveyProcess*> out;
    for (const auto& p : processes) {
        if (process_has_path_text(p)) out.push_back(&p);
    }
    return out;
}

// A decoded payload wins and needs neither name nor command line. Otherwise, for the name python
// and the command line python -c "print(1)" x, the words are python, -c, print(1) and x; the
// second is the flag, and the content becomes print(1) x.
std::expected<ScriptItem, support::MessageError> detect_script(const process::SurveyProcess& p) {
    const auto& fields = p.process;
    std::optional<std::string> text;
    std::optional<std::string> type;
    if (fields.decodedPayload) {
        text = *fields.decodedPayload;
        type = "powershell";
    } else {
        if (!fields.name || !fields.commandLine) return std::unexpected(no_script_found());
        // The program's own word is the first word; a text that does not
        // split has no words.
        std::vector<std::string> words =
            support::split_shell_words(*fields.commandLine).value_or(std::vector<std::string>{});
        // The name patterns are anchored at both ends and exclude each other, so at most one
        // interpreter passes the test and no later one overwrites its result.
        for (const auto& interpreter : SCRIPT_INTERPRETERS()) {
            if (!RE2::PartialMatch(*fields.name, *interpreter.exe)) continue;
            // Set even when no flag follows; the missing text then fails the call below, so a type
            // alone never gets out.
            type = interpreter.name;
            const auto flag = std::ranges::find_if(
                words, [&](const std::string& word) { return RE2::PartialMatch(word, *interpreter.command); });
            // Quoting and spacing are not kept: the words after the flag, one
            // blank between each. An encoded flag alone carries no script
            // text, so it cannot make an item.
            if (flag != words.end()) text = join_script_words(std::span(std::next(flag), words.end()));
        }
    }
    // Tests presence, not length: a flag that is the last word gives an empty text and still makes
    // an item.
    if (!text) return std::unexpected(no_script_found());
    ScriptItem item;
    item.content = std::move(text);
    item.type = std::move(type);
    item.path = fields.path;
    item.pid = fields.pid;
    item.ppid = fields.ppid;
    item.commandLine = fields.commandLine;
    item.processSha1 = p.hashes.sha1;
    item.owner = fields.owner;
    item.started = fields.started;
    item.processId = p.itemId;
    item.realTime = false;
    return item;
}

// The index moves on before the result is looked at, so a process without a script is not tried
// again. With scripts at 0 and 3 only, the first call leaves the index at 1 and the second at 4.
std::optional<ScriptItem> ScriptItems::next() {
    while (next_ < processes_->size()) {
        auto item = detect_script((*processes_)[next_++]);
        if (!item) continue;
        if (item->content) {
            const auto digests = multi_hasher::hash_reader(std::string_view(*item->content));
            item->md5 = digests.md5;
            item->sha1 = digests.sha1;
            item->sha256 = digests.sha256;
            item->ssdeep = digests.ssdeep;
            item->size = digests.size;
        }
        // Detection never marks an item as encoded, so every name is "cli-".
        item->name = "cli-" + item->sha1.value_or("");
        // Comes last, when digests, size and name are already in the item.
        ids::compute_script_id(*item);
        return std::move(*item);
    }
    return std::nullopt;
}

}  // namespace agent_types::survey::script
