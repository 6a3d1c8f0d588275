#pragma once
// What the item builders need of the host's package manager: does a package
// vouch for a file with these digests? Implemented by the Linux layer's
// package verifier; tests use fakes.
#include <optional>
#include <span>
#include <string>

#include "agent_types/survey/blocks.hpp"

namespace agent_types::survey {

// The answer of a check: the owning package, and `matched`, true whenever
// an answer is given.
struct PackageMatch {
    Package package;
    bool matched = false;

    friend bool operator==(const PackageMatch&, const PackageMatch&) = default;
};

class PackageLookup {
public:
    virtual ~PackageLookup() = default;
    // `path` is the file's path as its bytes; `hashes` are lower-case hex
    // digests of the file (a package digest matches when equal to one).
    // Nothing when no package owns the file, none of the digests agrees or the
    // package database cannot be asked.
    virtual std::optional<PackageMatch> verify(const std::string& path, std::span<const std::string> hashes) = 0;
    // A hint that these paths will be verified soon, so their lookups can be
    // batched; it never changes an answer.
    virtual void prefetch(std::span<const std::string> paths) = 0;
};

}  // namespace agent_types::survey
