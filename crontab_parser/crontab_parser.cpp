#include "crontab_parser/crontab_parser.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "support/log.hpp"
#include "support/text.hpp"

namespace crontab_parser {

namespace {

constexpr std::string_view TARGET = "crontab_parser";

// RE2's \s and \S are ASCII only. Cron fields are separated by any Unicode
// white space, the same set support::trim removes, so the classes are spelt out.
#define CRONTAB_WS "[\\t-\\r\\x{85}\\p{Z}]"
#define CRONTAB_NON_WS "[^\\t-\\r\\x{85}\\p{Z}]"

// A compiled line pattern with the index of its one named group.
struct LinePattern {
    RE2 re;
    int group = 0;

    LinePattern(const char* text, const char* name) : re(text) {
        const auto& names = re.NamedCapturingGroups();
        if (auto it = names.find(name); it != names.end()) group = it->second;
    }

    // The named group's text when the pattern matches `line`.
    std::optional<std::string_view> match(std::string_view line) const {
        if (!re.ok() || group <= 0) return std::nullopt;
        std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group) + 1);
        if (!re.Match(line, 0, line.size(), RE2::UNANCHORED, groups.data(), group + 1)) return std::nullopt;
        const re2::StringPiece& g = groups[static_cast<std::size_t>(group)];
        return std::string_view(g.data(), g.size());
    }
};

const LinePattern& user_line_pattern() {
    static const LinePattern pattern("^(" CRONTAB_NON_WS "+" CRONTAB_WS "+){5}(?P<cmd>.*)$", "cmd");
    return pattern;
}

const LinePattern& system_line_pattern() {
    static const LinePattern pattern("^(" CRONTAB_NON_WS "+" CRONTAB_WS "+){6}(?P<cmd>.*)$", "cmd");
    return pattern;
}

const LinePattern& macro_pattern() {
    static const LinePattern pattern("^(?P<macro>@(" CRONTAB_NON_WS "+))" CRONTAB_WS, "macro");
    return pattern;
}

#undef CRONTAB_WS
#undef CRONTAB_NON_WS

constexpr const char* MACRO_REPLACEMENT = "0 0 0 0 0";

// The command of one line, or nothing for comments, assignments and lines
// with too few fields.
std::optional<std::string> line_command(std::string_view raw, bool system) {
    const std::string_view trimmed = support::trim(raw);
    if (trimmed.starts_with('#')) return std::nullopt;
    std::string line(trimmed);
    if (line.starts_with('@')) {
        if (auto macro = macro_pattern().match(line)) {
            // Byte for byte, as the macro text was written.
            RE2::Options literal;
            literal.set_literal(true);
            literal.set_encoding(RE2::Options::EncodingLatin1);
            const RE2 every(std::string(*macro), literal);
            RE2::GlobalReplace(&line, every, MACRO_REPLACEMENT);
        }
    }
    auto command = (system ? system_line_pattern() : user_line_pattern()).match(line);
    if (!command) return std::nullopt;
    return std::string(*command);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of one spool directory that are regular files after links are
// followed, in listing order. Nothing when it cannot be listed.
void list_crontab_files(const std::filesystem::path& dir, const support::HostRoot& root,
                        std::vector<std::filesystem::path>& out) {
    std::unique_ptr<DIR, DirCloser> listing(::opendir(root.path(dir).c_str()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::filesystem::path host_path = dir / std::string(name);
        auto st = support::stat_path(root.path(host_path));
        if (st && S_ISREG(st->st_mode)) out.push_back(std::move(host_path));
    }
}

}  // namespace

std::vector<std::filesystem::path> USER_CRONTABS(const support::HostRoot& root) {
    std::vector<std::filesystem::path> files;
    list_crontab_files("/var/spool/cron/crontabs", root, files);
    list_crontab_files("/var/spool/cron", root, files);
    return files;
}

const std::vector<std::filesystem::path>& SYSTEM_CRONTABS() {
    static const std::vector<std::filesystem::path> files{"/etc/crontab"};
    return files;
}

std::vector<CrontabEntry> parse_crontab_file(const std::filesystem::path& path, bool system,
                                             const support::HostRoot& root) {
    auto file = support::open_host_file(root.path(path));
    if (!file) {
        // A directory is refused before it is opened; it counts as unreadable, not unopenable.
        if (file.error().raw_os_error() == EISDIR) {
            support::log::warn(TARGET, "Cannot read: {}", file.error().display());
        } else {
            support::log::debug(TARGET, "Cannot open {}", support::utf8_lossy(path.native()));
        }
        return {};
    }
    std::string bytes;
    if (auto read = file->read_to_end(bytes); !read) {
        support::log::warn(TARGET, "Cannot read: {}", read.error().display());
        return {};
    }
    // One stray byte must not hide the file's other jobs: warn, then read it lossily.
    if (!support::is_valid_utf8(bytes)) {
        support::log::warn(TARGET, "Cannot read: {}", support::IoError::invalid_utf8().display());
        bytes = support::utf8_lossy(bytes);
    }
    std::vector<CrontabEntry> entries;
    CrontabLines lines(bytes, path, system);
    while (auto entry = lines.next()) entries.push_back(std::move(*entry));
    return entries;
}

CrontabLines::CrontabLines(std::string_view text, std::filesystem::path path, bool system)
    : text_(text), path_(std::move(path)), system_(system) {}

std::optional<CrontabEntry> CrontabLines::next() {
    while (!done_) {
        const std::size_t end = text_.find('\n', pos_);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text_.substr(pos_);
            done_ = true;
        } else {
            line = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
        }
        if (auto command = line_command(line, system_)) return CrontabEntry{path_, std::move(*command)};
    }
    return std::nullopt;
}

CrontabFiles::CrontabFiles(std::vector<std::filesystem::path> files, bool system, const support::HostRoot& root)
    : files_(std::move(files)), system_(system), root_(&root) {}

std::optional<CrontabEntry> CrontabFiles::next() {
    while (entry_ >= current_.size()) {
        if (file_ >= files_.size()) return std::nullopt;
        current_ = parse_crontab_file(files_[file_++], system_, *root_);
        entry_ = 0;
    }
    return std::move(current_[entry_++]);
}

CrontabFiles user_entries_next(const support::HostRoot& root) { return CrontabFiles(USER_CRONTABS(root), false, root); }

CrontabFiles system_entries_next(const support::HostRoot& root) {
    return CrontabFiles(SYSTEM_CRONTABS(), true, root);
}

std::optional<CrontabEntry> AllEntries::next() {
    while (list_ < lists_.size()) {
        auto& list = lists_[list_];
        if (entry_ < list.size()) return std::move(list[entry_++]);
        ++list_;
        entry_ = 0;
    }
    return std::nullopt;
}

}  // namespace crontab_parser
