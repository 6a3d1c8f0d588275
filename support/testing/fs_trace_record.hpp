#pragma once
// The recording side shared by fs_trace.cpp and the call definitions of
// fs_trace_calls.cpp (which is compiled with other large-file settings, so
// this header holds only plain types).
#include <string>

namespace support::testing {

struct FsCall {
    enum class Kind { Open, Fsync, Fdatasync, Rename, Link, Stat };
    Kind kind = Kind::Open;
    std::string path;         // the file (open, fsync, stat), the source (rename, link); its folder resolved
    std::string target;       // the destination of rename and link
    bool directory = false;   // fsync, fdatasync: of a directory
    std::string content;      // fsync, fdatasync of a regular file: its bytes at the call (up to 1 MiB)
    unsigned mode = 0;        // fsync: the file's mode; rename: the source's mode at the call
    int result = 0;           // the return value
};

// The calls that `FsTrace::fail` can make fail.
enum class FsFailure { FsyncFile, FsyncDirectory, Rename, Link, Getrandom };

namespace fs_trace_detail {

// Whether an FsTrace is alive.
bool armed();
void record(FsCall call);
// The errno a call of this kind must fail with, or 0.
int failure(FsFailure call);

}  // namespace fs_trace_detail

}  // namespace support::testing
