#include "agent/survey/argument_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent_types/survey/script.hpp"
#include "agent_types/survey/script_candidate.hpp"
#include "platforms/linux/processes.hpp"
#include "support/shell_words.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace agent::survey::argument_file_entries {

namespace {

namespace fs = std::filesystem;
using agent_types::survey::script::CandidateTexts;
using agent_types::survey::script::ScriptCandidate;

// Where relative words of an entry resolve: a directory, or nowhere (the
// words then name nothing). Read at most once, on the first relative word.
class WordBase {
public:
    // A fixed directory.
    explicit WordBase(fs::path directory) : directory_(std::move(directory)), read_(true) {}
    // The working directory of `pid`, as its /proc link reads under `root`.
    WordBase(std::uint32_t pid, const support::HostRoot& root) : pid_(pid), root_(&root) {}

    const std::optional<fs::path>& directory() {
        if (!read_) {
            read_ = true;
            auto text = support::read_link(root_->path("/proc/" + std::to_string(pid_) + "/cwd"));
            if (text && !text->empty() && text->front() == '/') directory_ = fs::path(std::move(*text));
        }
        return directory_;
    }

    // A word that names the reading process's own descriptors or /proc entry
    // ("/dev/fd/3", "/dev/stdin", "/proc/self/exe") would name the agent's
    // own here: for a process it becomes that process's entry under /proc;
    // for an entry without a process it names nothing.
    std::optional<fs::path> own_view(const std::string& word) const {
        static constexpr std::pair<std::string_view, std::string_view> kSelfNames[] = {
            {"/dev/fd/", "fd/"},           {"/proc/self/", ""}, {"/proc/thread-self/", ""},
            {"/dev/stdin", "fd/0"},         {"/dev/stdout", "fd/1"}, {"/dev/stderr", "fd/2"},
        };
        for (const auto& [prefix, replacement] : kSelfNames) {
            const bool directory_prefix = prefix.back() == '/';
            if (directory_prefix ? !word.starts_with(prefix) : word != prefix) continue;
            if (!root_) return fs::path();
            return fs::path("/proc/" + std::to_string(pid_) + "/" + std::string(replacement) +
                            word.substr(directory_prefix ? prefix.size() : word.size()));
        }
        return std::nullopt;
    }

private:
    std::optional<fs::path> directory_;
    bool read_ = false;
    std::uint32_t pid_ = 0;
    const support::HostRoot* root_ = nullptr;
};

// True when `path` exists under `root`, following links, and is not a
// directory (FIFOs and devices count: the builders refuse to open them).
bool names_file(const fs::path& path, const support::HostRoot& root) {
    auto st = support::stat_path(root.path(path));
    return st && !S_ISDIR(st->st_mode);
}

// The distinct absolute paths of the words that name files.
std::set<std::string> named_files(const std::vector<std::string>& words, WordBase& base,
                                  const support::HostRoot& root) {
    std::set<std::string> files;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        fs::path path(word);
        if (auto own = base.own_view(word)) {
            if (own->empty()) continue;
            path = std::move(*own);
        } else if (word.front() != '/') {
            const auto& directory = base.directory();
            if (!directory) continue;
            path = *directory / path;
        }
        if (names_file(path, root)) files.insert(path.native());
    }
    return files;
}

// The words of an argument text; none when it does not split.
std::vector<std::string> shell_words(const std::string& text) {
    auto words = support::split_shell_words(text);
    return words ? std::move(*words) : std::vector<std::string>{};
}

ArtifactEntry to_entry(ScriptCandidate candidate) {
    ArtifactEntry entry;
    entry.path = std::move(candidate.path);
    entry.kind = std::move(candidate.source);
    entry.foundOn = candidate.created;
    entry.eventTime = candidate.time;
    return entry;
}

// The candidates of one entry, made by `make` (one of the ScriptCandidate
// builders) from each named file, in ascending order.
template <class Make>
void add_candidates(std::set<std::string> files, const std::optional<support::UtcTime>& time, Make make,
                    std::vector<ArtifactEntry>& out, std::optional<support::UtcTime> executed_on = std::nullopt) {
    CandidateTexts texts(std::move(files));
    while (auto candidate = make(texts, time)) {
        ArtifactEntry entry = to_entry(std::move(*candidate));
        entry.executedOn = executed_on;
        out.push_back(std::move(entry));
    }
}

bool from_script_host(const std::optional<fs::path>& program) {
    return program && agent_types::survey::script::is_script_host(*program);
}

// The shared walk of the autostart and artifact members: `params` split by
// the shell's rules, relative words from "/".
template <class Entry, class Make, class Keep>
std::vector<ArtifactEntry> parameter_entries(const std::vector<Entry>& entries, const support::HostRoot& root,
                                             Make make, Keep keep) {
    std::vector<ArtifactEntry> out;
    for (const Entry& entry : entries) {
        if (!from_script_host(entry.path) || !entry.params) continue;
        WordBase base(fs::path("/"));
        add_candidates(named_files(shell_words(*entry.params), base, root), entry.eventTime, make, out);
    }
    std::erase_if(out, [&](const ArtifactEntry& candidate) { return !keep(candidate); });
    return out;
}

}  // namespace

std::vector<ArtifactEntry> processes(const std::vector<agent_types::survey::process::HostProcess>& listed,
                                     const support::HostRoot& root) {
    std::vector<ArtifactEntry> out;
    for (const auto& process : listed) {
        if (!from_script_host(process.path)) continue;
        std::vector<std::string> words;
        if (auto argv = linux_survey::processes::read_process_argv(process.pid, root)) {
            words = std::move(*argv);
        } else if (process.commandLine) {
            words = shell_words(*process.commandLine);
        } else {
            continue;
        }
        WordBase base(process.pid, root);
        add_candidates(named_files(words, base, root), process.started,
                       agent_types::survey::script::from_process_argument, out, process.started);
    }
    std::erase_if(out, [](const ArtifactEntry& candidate) { return !candidate.path; });
    return out;
}

std::vector<ArtifactEntry> autostarts(const std::vector<agent_types::survey::autostart::AutostartEntry>& entries,
                                      const support::HostRoot& root) {
    return parameter_entries(entries, root, agent_types::survey::script::from_autostart_parameter,
                             [](const ArtifactEntry& candidate) {
                                 return candidate.path && !support::trim(candidate.path->native()).empty();
                             });
}

std::vector<ArtifactEntry> artifacts(const std::vector<ArtifactEntry>& entries, const support::HostRoot& root) {
    return parameter_entries(entries, root, agent_types::survey::script::from_artifact_parameter,
                             [](const ArtifactEntry& candidate) { return candidate.path.has_value(); });
}

}  // namespace agent::survey::argument_file_entries
