/*
 * Fills in what a finished record says about its file: hashes, times and the package answer. Whole
 * path lists go first to the package lookup and the hash cache, so the work on single records can
 * draw on that cache. For one record the hash step runs first and reports whether usable digests
 * exist, and the package step asks the lookup only if they do.
 */
#include "agent_types/survey/item_builder.hpp"

#include <array>
#include <unordered_set>

#include "agent_types/survey/traits.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace agent_types::survey {

std::optional<std::string> unopenable_path_reason(const std::filesystem::path& path) {
    if (!support::holds_nul(path.native())) return std::nullopt;
    return traits::error_text(support::IoError::nul_in_path());
}

std::optional<std::string> deleted_file_reason(const std::filesystem::path& path) {
    if (!path.native().ends_with(" (deleted)")) return std::nullopt;
    return "mapped file was deleted";
}

// Uses the lookup without testing it for null, so the caller must check wants_prefetch first, as
// ItemBuilder::next does.
void FileInspector::prefetch(const std::vector<std::string>& paths) {
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const std::string& path : paths) {
        // insert is true only for a path's first occurrence, so a, b, a becomes a, b.
        if (seen.insert(path).second) distinct.push_back(path);
    }
    if (distinct.empty()) return;
    lookup_->prefetch(distinct);
}

void FileInspector::prehash(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    cache_->hash_all(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
}

bool FileInspector::fill_file_blocks(const std::filesystem::path& path, const std::optional<std::string>& refusal,
                                     FileHashes& hashes, FileTimes& times) {
    // Must come before any hashing or reading of times, since both act on the path that was
    // refused.
    if (refusal) {
        hashes = failed_hashes(*refusal);
        times = FileTimes{};
        return false;
    }
    auto hashed = hash_file_cached(path, *cache_);
    hashes = hashed ? std::move(*hashed) : failed_hashes(traits::error_text(hashed.error()));
    auto read_times = FileTimes::from_path(path);
    // Times fail on their own: a file with digests but no readable times still counts as hashed.
    times = read_times ? *read_times : FileTimes{};
    // A file that could not be read is cached with its error in the block.
    return hashed && !hashes.error;
}

void FileInspector::fill_package(const std::filesystem::path& path, bool hashed, const FileHashes& hashes,
                                 std::optional<Package>& package, std::optional<bool>& managed) {
    // Without a lookup, managed is left alone rather than set to false, so false implies that a
    // lookup was present.
    if (lookup_ == nullptr) return;
    // No digest of a file that was not read can match a package's.
    managed = false;
    if (!hashed) return;
    const std::array<std::string, 3> digests{hashes.md5, hashes.sha1, hashes.sha256};
    auto answer = lookup_->verify(path.native(), digests);
    // Without an answer, managed stays false and package keeps its value.
    if (!answer) return;
    managed = answer->matched;
    package = answer->package;
}

}  // namespace agent_types::survey
