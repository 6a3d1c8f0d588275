#pragma once
// The pipeline that turns collector entries (drivers, modules, autostarts,
// artifacts) into finished file items, one record per call of `next()`:
//  1. complete the entry (name, event time, payload, command line);
//  2. drop it when the kind's skip rule says so;
//  3. with `no_intense_io`, the record is the default with the entry copied
//     in, and nothing is read;
//  4. otherwise the file's hashes (through the survey's cache) and times, the
//     identifiers, and the package answer when a lookup is given.
// Before the first record, the files that step 4 will open are handed to the
// lookup's prefetch and hashed into the cache on several threads at once, so
// step 4 finds their digests there.
// The builders neither log nor fail: an unreadable file leaves its failure's
// text in the hash block and both file times absent.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/package_lookup.hpp"

namespace agent_types::survey {

// What the builders of one survey step share: the flag, the survey's hash
// cache and its package lookup (null when the survey has none).
class FileInspector {
public:
    FileInspector(bool no_intense_io, HashCache& cache, PackageLookup* lookup)
        : no_intense_io_(no_intense_io), cache_(&cache), lookup_(lookup) {}

    bool no_intense_io() const { return no_intense_io_; }
    // True when the step's paths should be handed to the lookup's prefetch.
    bool wants_prefetch() const { return lookup_ != nullptr && !no_intense_io_; }

    // Hashes and times of the file at the record's path (without a path the
    // blocks keep their defaults), then the package answer for it. A file
    // that could not be read is unmanaged without asking. `refusal`, when
    // given, is why the path must not be opened: its text becomes the hash
    // error, both times stay absent and no package is asked for.
    template <class Record>
    void inspect(Record& record, const std::optional<std::string>& refusal) {
        if (!record.entry.path) return;
        const bool hashed = fill_file_blocks(*record.entry.path, refusal, record.hashes, record.times);
        fill_package(*record.entry.path, hashed, record.hashes, record.package, record.managed);
    }

    // Hands the distinct paths to the lookup's prefetch, in their first order
    // (nothing is called for an empty list).
    void prefetch(const std::vector<std::string>& paths);
    // Hashes the files at `paths` into the cache at once (`HashCache::hash_all`).
    void prehash(const std::vector<std::string>& paths);

private:
    // True when the hash block holds the file's digests.
    bool fill_file_blocks(const std::filesystem::path& path, const std::optional<std::string>& refusal,
                          FileHashes& hashes, FileTimes& times);
    void fill_package(const std::filesystem::path& path, bool hashed, const FileHashes& hashes,
                      std::optional<Package>& package, std::optional<bool>& managed);

    bool no_intense_io_;
    HashCache* cache_;
    PackageLookup* lookup_;
};

// `record` with its entry block replaced by `entry` (the old block is dropped).
template <class Record, class Entry>
Record with_entry(Record record, Entry entry) {
    record.entry = std::move(entry);
    return record;
}

// Why a path is never opened, whatever its kind: it holds a NUL byte (the
// system would see only the part before it, another file).
std::optional<std::string> unopenable_path_reason(const std::filesystem::path& path);

// Why a path the kernel gave for a mapping or an executable is never stat'ed
// or opened: it ends in " (deleted)", the kernel's mark for a file removed
// since; whatever file has that name now is not the one in use.
std::optional<std::string> deleted_file_reason(const std::filesystem::path& path);

// A lazy sequence of finished records over a list of entries it consumes.
// `Kind` supplies, as static members, the `Entry` and `Record` types and
// `complete(Entry&)`, and where the kind has them: `skip(const Entry&)` (no
// entry is dropped without it), `refusal(const path&)` (the kind's own reason
// not to open a path) and `compute_ids(Record&)` (else the record's
// `compute_item_id()` then `compute_instance_id()`).
template <class Kind>
class ItemBuilder {
public:
    using Entry = typename Kind::Entry;
    using Record = typename Kind::Record;

    ItemBuilder(std::vector<Entry> entries, bool no_intense_io, HashCache& cache, PackageLookup* lookup)
        : entries_(std::move(entries)), files_(no_intense_io, cache, lookup) {}

    // The next finished record in entry order, or nothing at the end.
    std::optional<Record> next() {
        if (!started_) {
            started_ = true;
            if (!files_.no_intense_io()) {
                const std::vector<std::string> paths = opened_paths();
                if (files_.wants_prefetch()) files_.prefetch(paths);
                files_.prehash(paths);
            }
        }
        while (position_ < entries_.size()) {
            Entry entry = std::move(entries_[position_++]);
            Kind::complete(entry);
            if (skipped(entry)) continue;
            Record record;
            record.entry = std::move(entry);
            if (files_.no_intense_io()) return record;
            files_.inspect(record, refusal(record.entry));
            compute_ids(record);
            return record;
        }
        return std::nullopt;
    }

private:
    static bool skipped(const Entry& entry) {
        if constexpr (requires { Kind::skip(entry); }) {
            return Kind::skip(entry);
        } else {
            return false;
        }
    }

    static std::optional<std::string> refusal(const Entry& entry) {
        if (!entry.path) return std::nullopt;
        if (auto reason = unopenable_path_reason(*entry.path)) return reason;
        if constexpr (requires { Kind::refusal(*entry.path); }) {
            return Kind::refusal(*entry.path);
        } else {
            return std::nullopt;
        }
    }

    static void compute_ids(Record& record) {
        if constexpr (requires { Kind::compute_ids(record); }) {
            Kind::compute_ids(record);
        } else {
            record.compute_item_id();
            record.compute_instance_id();
        }
    }

    // The paths of the entries still to come that will be opened (and may
    // reach the lookup).
    std::vector<std::string> opened_paths() const {
        std::vector<std::string> paths;
        for (std::size_t i = position_; i < entries_.size(); ++i) {
            const Entry& entry = entries_[i];
            if (!entry.path || skipped(entry) || refusal(entry)) continue;
            paths.push_back(entry.path->native());
        }
        return paths;
    }

    std::vector<Entry> entries_;
    std::size_t position_ = 0;
    bool started_ = false;
    FileInspector files_;
};

}  // namespace agent_types::survey
