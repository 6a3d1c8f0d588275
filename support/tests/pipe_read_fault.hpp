#pragma once
// Reads from pipes made to fail, for tests of what a reader does when a
// child's output breaks off. This test executable defines read() itself: every
// call goes on to the C library's read unchanged, except while a PipeReadFault
// is alive, when reads from a pipe let `after` bytes through in all and then
// fail with `error`, `times` times (after which they pass through again).
#include <cstddef>

namespace support::testing {

class PipeReadFault {
public:
    static constexpr int ALWAYS = -1;
    PipeReadFault(std::size_t after, int error, int times = ALWAYS);
    ~PipeReadFault();
    PipeReadFault(const PipeReadFault&) = delete;
    PipeReadFault& operator=(const PipeReadFault&) = delete;
    // How many reads were made to fail.
    int failures() const;
};

}  // namespace support::testing
