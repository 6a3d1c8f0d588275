#pragma once
// Records the durability calls of the test process: fsync, fdatasync, rename,
// renameat, linkat, the opens (open, openat and their 64-bit names) and the
// stats by name (stat, lstat, fstatat, statx and their 64-bit names), with
// the paths behind their descriptors read from /proc/self/fd. The test
// executable that links this library defines those functions itself; each one
// forwards to the next definition (dlsym RTLD_NEXT: the C library, or the
// sanitizer runtime under ASan) and records the call while an FsTrace lives.
// An FsTrace can also make chosen calls fail with an errno instead of
// forwarding them (a failing fsync of a directory, a failing getrandom).
//
// One FsTrace at a time; calls from every thread are recorded.
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing/fs_trace_record.hpp"

namespace support::testing {

class FsTrace {
public:
    FsTrace();
    ~FsTrace();
    FsTrace(const FsTrace&) = delete;
    FsTrace& operator=(const FsTrace&) = delete;

    // Every call recorded so far, in the order made.
    std::vector<FsCall> calls() const;

    // The calls other than opens touching `dir` (a path in it, or the directory
    // itself), one line each, names relative to `dir`:
    //   "fsync NAME", "fsync ." (the directory), "fdatasync NAME",
    //   "rename FROM -> TO", "link FROM -> TO".
    // Temporary names starting with one of `masked` are written as that prefix
    // followed by "*" (".zorv-install-*").
    std::vector<std::string> steps(const std::filesystem::path& dir,
                                   const std::vector<std::string>& masked = {}) const;

    // How many times `path` was opened.
    std::size_t opens_of(const std::filesystem::path& path) const;
    // How many times `path` was stat'ed by name (stat, lstat, fstatat, statx).
    std::size_t stats_of(const std::filesystem::path& path) const;

    // From now on every call of this kind fails with `error` and is recorded
    // with the result -1.
    void fail(FsFailure call, int error);

    void clear();
};

}  // namespace support::testing
