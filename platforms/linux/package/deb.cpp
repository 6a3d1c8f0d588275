/*
 * Checks a file against the packages dpkg knows: who owns the path, and whether one of the given
 * hashes is listed for it in an owner's md5sums file. DebLookup asks `dpkg -S` through
 * CommandGate, keeps the answers for a limited age, and reads the lists through Md5sumsCache,
 * which is bounded by bytes. prefetch fills the owner cache in batches so that later check calls
 * seldom start a command of their own; check gives its answer without it too. Command troubles are
 * passed up and not cached.
 */
#include "platforms/linux/package/deb.hpp"

#include <unordered_set>
#include <utility>

#include "platforms/linux/package/rpm_pacman.hpp"
#include "support/text.hpp"

namespace linux_survey::package_manager::detail {

namespace {

constexpr std::string_view INFO_DIR = "/var/lib/dpkg/info/";
// What one index entry of a parsed list holds beyond its bytes, roughly.
constexpr std::uint64_t INDEX_ENTRY_COST = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Calls `line_fn` with each line of `text`, without its line feed.
template <class Fn>
void for_each_line(std::string_view text, Fn&& line_fn) {
    // "a\n\nb" gives "a", an empty line and "b"; a line feed at the very end adds no further empty
    // line.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        line_fn(text.substr(start, stop - start));
        start = stop + 1;
    }
}

// The owner names of an owner list, or nothing when it is not one.
std::optional<std::vector<std::string>> owner_names(std::string_view list) {
    // "foo:amd64, foo:i386" gives two owners. One name that is empty or holds a blank refuses the
    // whole list, which weeds out dpkg's "diversion by foo from: /path" lines.
    std::vector<std::string> owners;
    while (true) {
        const std::size_t sep = list.find(", ");
        const std::string_view name = list.substr(0, sep);
        if (name.empty()) return std::nullopt;
        for (char c : name) {
            if (is_blank(c)) return std::nullopt;
        }
        owners.emplace_back(name);
        if (sep == std::string_view::npos) return owners;
        list.remove_prefix(sep + 2);
    }
}

// The package name of an owner: the text before its ':'.
std::string_view package_name(std::string_view owner) { return owner.substr(0, owner.find(':')); }

}  // namespace

std::map<std::string, std::vector<std::string>> parse_dpkg_owner_lines(std::string_view output) {
    std::map<std::string, std::vector<std::string>> by_path;
    for_each_line(output, [&](std::string_view line) {
        // Looks for a colon followed by a blank, so the colon of an architecture does not split
        // the line: "foo:amd64: /usr/bin/foo" has the owner "foo:amd64".
        const std::size_t sep = line.find(": ");
        if (sep == std::string_view::npos) return;
        const std::string_view path = line.substr(sep + 2);
        if (!path.starts_with('/')) return;
        auto owners = owner_names(line.substr(0, sep));
        if (!owners) return;
        // A path that appears on several lines collects the owners of all of them.
        auto& slot = by_path[std::string(path)];
        for (auto& owner : *owners) slot.push_back(std::move(owner));
    });
    return by_path;
}

std::optional<Md5sumsLine> parse_md5sums_line(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    const std::size_t digest_start = pos;
    while (pos < line.size() && !is_blank(line[pos])) ++pos;
    const std::string_view digest = line.substr(digest_start, pos - digest_start);
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    // Only the blanks before the path are skipped, those inside it stay: "abc  usr/bin/my tool"
    // gives the digest "abc" and the path "usr/bin/my tool".
    const std::string_view path = line.substr(pos);
    if (digest.empty() || path.empty()) return std::nullopt;
    return Md5sumsLine{digest, path};
}

Md5sumsList::Md5sumsList(std::string bytes) : bytes_(std::move(bytes)) {
    bytes_.shrink_to_fit();  // a whole-file read grows its buffer by doubling
    // The parsed views point into bytes_, so whatever can move that buffer has to come before this
    // loop.
    for_each_line(bytes_, [&](std::string_view line) {
        if (auto parsed = parse_md5sums_line(line)) index_.emplace(parsed->path, parsed->digest);
    });
}

bool Md5sumsList::matches(std::string_view relative, std::span<const std::string> hashes) const {
    // Looks at every entry indexed under the path; one digest equal to one of the hashes is
    // enough. The comparison is exact, letter case included.
    const auto [first, last] = index_.equal_range(relative);
    for (auto it = first; it != last; ++it) {
        for (const auto& hash : hashes) {
            if (hash == it->second) return true;
        }
    }
    return false;
}

std::uint64_t Md5sumsList::cost_bytes() const {
    // Has to give the same number throughout the list's life: the cache adds it when keeping a
    // list and subtracts it again when forgetting it.
    return sizeof(*this) + bytes_.size() + INDEX_ENTRY_COST * static_cast<std::uint64_t>(index_.size());
}

CommandGate::CommandGate(const support::HostRoot& root, const VerifierSettings& settings)
    : root_(root), deadline_(settings.deadline), backoff_(settings.backoff), clock_(settings.clock) {}

std::expected<std::string, CommandTrouble> CommandGate::run(const std::vector<std::string>& argv) {
    // While the gate is closed no command is started, and the caller sees the same trouble as for
    // a command that could not run.
    if (closed()) return std::unexpected(CommandTrouble::CannotRun);
    auto out = package_tool_output(argv, CheckContext{&root_, deadline_});
    if (!out) note(out.error());
    return out;
}

void CommandGate::note(CommandTrouble trouble) {
    // Only a timeout closes the gate, so that a hanging dpkg does not cost every following path a
    // full deadline. Other failures leave it as it was.
    if (trouble == CommandTrouble::TimedOut) closed_until_ = now() + backoff_;
}

Md5sumsCache::Identity Md5sumsCache::identity_of(const struct stat& st) {
    // Replacing a list file changes its inode and rewriting it changes its time or size, so either
    // one normally shows as a different identity.
    return Identity{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void Md5sumsCache::forget(std::list<Kept>::iterator it) {
    // The list node goes last, since the cost and the key are both read from it.
    held_ -= it->list->cost_bytes();
    by_file_.erase(it->file);
    lru_.erase(it);
}

std::expected<std::shared_ptr<const Md5sumsList>, support::IoError> Md5sumsCache::get(
    const std::filesystem::path& file) {
    // Done on every call, cached or not: it is how a changed list is noticed, and a file that has
    // gone gives an error even if its list is still held.
    auto st = support::stat_path(file);
    if (!st) return std::unexpected(st.error());
    const auto kept = by_file_.find(file.native());
    if (kept != by_file_.end()) {
        if (kept->second->identity == identity_of(*st)) {
            // Moves the node to the front as the most recently used. Splicing keeps iterators
            // valid, so the one stored in by_file_ needs no update.
            lru_.splice(lru_.begin(), lru_, kept->second);
            return kept->second->list;
        }
        forget(kept->second);
    }
    auto opened = support::open_host_file(file);
    if (!opened) return std::unexpected(opened.error());
    std::string bytes;
    if (auto read = opened->read_to_end(bytes); !read) return std::unexpected(read.error());
    auto list = std::make_shared<const Md5sumsList>(std::move(bytes));
    const std::uint64_t cost = list->cost_bytes();
    // A list larger than the whole bound is still returned, just not kept.
    if (cost <= bound_) {
        // Takes the identity from the file that was opened, not from the earlier stat, in case the
        // path was replaced between the two.
        lru_.push_front(Kept{file.native(), identity_of(opened->status()), list});
        by_file_[file.native()] = lru_.begin();
        // The loop below drops lists from the least recently used end. With a bound of 100, 70
        // held and 50 added, dropping a list of 30 leaves 90. The new list alone fits, so it
        // stays. Callers share ownership, so a list in use outlives its removal.
        held_ += cost;
        while (held_ > bound_) forget(std::prev(lru_.end()));
    }
    return list;
}

DebLookup::DebLookup(CommandGate& gate, const VerifierSettings& settings)
    : gate_(gate),
      owner_max_age_(settings.owner_max_age),
      owners_(settings.cache_capacity),
      lists_(settings.md5sums_cache_bytes) {}

// The pointer leads into owners_ and holds only until that entry is replaced or dropped; owners_of
// therefore copies the answer at once.
const OwnerAnswer* DebLookup::fresh_owner(const std::string& path) const {
    const auto* slot = owners_.find(path);
    if (slot == nullptr || gate_.now() - slot->made >= owner_max_age_) return nullptr;
    return &slot->value;
}

std::expected<OwnerAnswer, CommandTrouble> DebLookup::owners_of(const std::string& path) {
    if (const OwnerAnswer* kept = fresh_owner(path)) return *kept;
    // Taken before the command runs, so the answer's age includes the time dpkg needed.
    const auto started = gate_.now();
    auto out = gate_.run({"dpkg", "-S", path});
    if (!out) return std::unexpected(out.error());
    OwnerAnswer answer;
    if (!support::is_valid_utf8(*out)) {
        // This answer is cached as well, so the same path is not asked again until it has aged.
        answer.kind = OwnerAnswer::Kind::Unusable;
    } else {
        auto lines = parse_dpkg_owner_lines(*out);
        // Only lines for exactly this path count. dpkg treats its argument as a pattern and may
        // print other paths too.
        if (auto it = lines.find(path); it != lines.end()) {
            answer.kind = OwnerAnswer::Kind::Owners;
            answer.owners = std::move(it->second);
        }
    }
    owners_.put(path, answer, started);
    // Sweeping waits until the cache has passed the threshold. It drops exactly those entries that
    // fresh_owner would already refuse, since both treat an age equal to the maximum as too old.
    if (owners_.size() > PackageVerifier::kSweepThreshold) owners_.drop_made_until(gate_.now() - owner_max_age_);
    return answer;
}

std::optional<std::string> DebLookup::other_spelling(const std::string& path) const {
    // "/usr/bin/foo" becomes "/bin/foo" and the reverse; removing four characters leaves the
    // second slash in place.
    constexpr std::string_view usr = "/usr";
    const std::string other =
        path.starts_with("/usr/") ? path.substr(usr.size()) : std::string(usr) + path;
    const auto& root = gate_.root();
    auto here = support::stat_path(root.path(path));
    if (!here) return std::nullopt;
    auto there = support::stat_path(root.path(other));
    // Same device and inode means both spellings reach one file. Without this test, the owner of
    // an unrelated file could answer for this one.
    if (!there || here->st_dev != there->st_dev || here->st_ino != there->st_ino) return std::nullopt;
    return other;
}

std::optional<PackageMatch> DebLookup::search_lists(const std::vector<std::string>& owners, const std::string& path,
                                                    std::span<const std::string> hashes) {
    // A name that would not stay one file name inside the info directory
    // ("../../etc/passwd") spoils the whole answer: nothing is read.
    for (const auto& owner : owners) {
        if (!is_safe_file_name_part(owner) || !is_safe_file_name_part(package_name(owner))) return std::nullopt;
    }
    // md5sums files list paths without the leading slash. There is one to remove, because owners
    // are recorded only for paths that begin with it.
    const std::string_view relative = std::string_view(path).substr(1);
    const auto& root = gate_.root();
    for (const auto& owner : owners) {
        const std::string_view name = package_name(owner);
        auto list = lists_.get(root.path(std::string(INFO_DIR) + owner + ".md5sums"));
        // An arch-qualified owner's list may still carry the bare name.
        if (!list && name.size() != owner.size() && list.error().kind() == support::IoErrorKind::NotFound) {
            // The bare name is tried only when the qualified list does not exist: for "foo:amd64"
            // first foo:amd64.md5sums, then foo.md5sums. On any other error the next owner is
            // tried.
            list = lists_.get(root.path(std::string(INFO_DIR) + std::string(name) + ".md5sums"));
        }
        if (list && (*list)->matches(relative, hashes)) {
            return PackageMatch{{std::string(name), PackageManager::Deb}, true};
        }
    }
    return std::nullopt;
}

CheckOutcome DebLookup::check(const std::string& path, std::span<const std::string> hashes) {
    auto answer = owners_of(path);
    // A trouble goes back with the outcome, so the caller can tell "dpkg could not be asked" from
    // "no match".
    if (!answer) return {std::nullopt, answer.error()};
    if (answer->kind == OwnerAnswer::Kind::Unusable) return {};
    if (answer->kind == OwnerAnswer::Kind::Owners) return {search_lists(answer->owners, path, hashes)};

    // No owner line: on a merged-/usr host dpkg may know the file under its
    // other spelling.
    auto other = other_spelling(path);
    if (!other) return {};
    auto other_answer = owners_of(*other);
    if (!other_answer) return {std::nullopt, other_answer.error()};
    if (other_answer->kind != OwnerAnswer::Kind::Owners) return {};
    // The list is searched for the other spelling, since that is the path dpkg gave an owner for.
    return {search_lists(other_answer->owners, *other, hashes)};
}

bool DebLookup::ask_in_batches(const std::vector<std::string>& paths) {
    std::size_t next = 0;
    while (next < paths.size()) {
        std::vector<std::string> argv{"dpkg", "-S"};
        std::size_t bytes = 0;
        // The extra byte per path is its terminating NUL. Every path must fit a batch by itself: a
        // longer one would add nothing, `next` would stand still and the outer loop would not end.
        // prefetch filters for this.
        while (next < paths.size() && bytes + paths[next].size() + 1 <= PackageVerifier::kBatchArgumentBytes) {
            bytes += paths[next].size() + 1;
            argv.push_back(paths[next++]);
        }
        const auto started = gate_.now();
        auto out = gate_.run(argv);
        // Gives up the remaining batches too; answers from earlier batches stay cached.
        if (!out) return false;
        // Output that is not UTF-8 would spoil the answer of a single call, but
        // here it cannot be pinned on one path: these are asked one by one later.
        if (!support::is_valid_utf8(*out)) continue;
        auto lines = parse_dpkg_owner_lines(*out);
        // Starts behind "dpkg" and "-S". Paths without a line in the output are stored too, which
        // is what lets prefetch find the ones to retry under their other spelling.
        for (std::size_t i = 2; i < argv.size(); ++i) {
            OwnerAnswer answer;
            if (auto it = lines.find(argv[i]); it != lines.end()) {
                answer.kind = OwnerAnswer::Kind::Owners;
                answer.owners = it->second;
            }
            owners_.put(argv[i], std::move(answer), started);
        }
    }
    if (owners_.size() > PackageVerifier::kSweepThreshold) owners_.drop_made_until(gate_.now() - owner_max_age_);
    return true;
}

// Works in two rounds: first the paths themselves, then the other spelling of those that turned
// out to have no owner line. It returns nothing; its whole effect is on the owner cache that check
// reads.
void DebLookup::prefetch(std::span<const std::string> paths) {
    // Paths that cannot be looked up, or that would not fit a call, are left
    // to `check`; so are paths that are not UTF-8 (dpkg's answer about them
    // would not be UTF-8 either, and would spoil a whole batch).
    const auto batchable = [](const std::string& path) {
        return is_lookup_path(path) && path.size() + 1 <= PackageVerifier::kBatchArgumentBytes &&
               support::is_valid_utf8(path);
    };
    // Shared by both rounds, so a spelling asked in the first is not asked again in the second.
    std::unordered_set<std::string> seen;
    std::vector<std::string> ask;
    for (const auto& path : paths) {
        if (batchable(path) && fresh_owner(path) == nullptr && seen.insert(path).second) ask.push_back(path);
    }
    // After a command trouble the second round is left out, and check asks for what is still
    // needed.
    if (!ask_in_batches(ask)) return;

    std::vector<std::string> others;
    for (const auto& path : paths) {
        if (!batchable(path)) continue;
        const OwnerAnswer* answer = fresh_owner(path);
        // A null answer means the path's batch gave nothing usable or its entry is gone again, so
        // nothing is known about its owner and check has to ask.
        if (answer == nullptr || answer->kind != OwnerAnswer::Kind::NoOwnerLine) continue;
        auto other = other_spelling(path);
        if (other && batchable(*other) && fresh_owner(*other) == nullptr && seen.insert(*other).second) {
            others.push_back(std::move(*other));
        }
    }
    (void)ask_in_batches(others);
}

}  // namespace linux_survey::package_manager::detail
