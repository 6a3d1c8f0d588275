// Whole-file reads of large files: tens of MiB of memory each, so they run in
// the Release pass only.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::Eq;

constexpr std::uint64_t MiB = 1ull << 20;

// A file of `size` zero bytes that takes no disk space.
std::filesystem::path sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
    ::close(fd);
    return path;
}

// Without a bound of their own, whole-file reads stop at 64 MiB; a caller may
// ask for more.
TEST(HostFileSlow, DefaultBoundIs64MiBAndCallersMayRaiseIt) {
    TempDir dir;
    EXPECT_EQ(support::DEFAULT_READ_LIMIT, 64 * MiB);
    const auto over = sparse_file(dir / "65MiB", 65 * MiB);

    EXPECT_THAT(support::read_host_file(over), IsErrWith(Eq("File too large")));
    EXPECT_THAT(support::read_host_text(over), IsErrWith(Eq("File too large")));
    auto file = support::open_host_file(over);
    ASSERT_THAT(file, IsOk());
    std::string out;
    EXPECT_THAT(file->read_to_end(out), IsErrWith(Eq("File too large")));

    auto raised = support::read_host_file(over, 128 * MiB);
    ASSERT_THAT(raised, IsOk());
    EXPECT_EQ(raised->size(), 65 * MiB);
    EXPECT_EQ(std::count(raised->begin(), raised->end(), '\0'), static_cast<std::ptrdiff_t>(65 * MiB));
}

// In a child of a death test: limits the address space to what the process
// holds now and 16 MiB more, reads `path` with a bound above its size, and
// exits 0 when the read failed as out of memory (printing the error).
[[noreturn]] void read_with_little_memory(const std::filesystem::path& path) {
    const long pages = std::stol(support::read_host_file("/proc/self/statm").value_or("0"));
    const auto room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 16 * MiB;
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    auto r = support::read_host_file(path, 128 * MiB);
    if (r) std::_Exit(1);
    std::fprintf(stderr, "%s\n", r.error().debug().c_str());
    std::_Exit(r.error().kind() == support::IoErrorKind::OutOfMemory ? 0 : 2);
}

// Memory that cannot be had while reading is an error of the read, not an
// exception: a file larger than the memory left is read with a bound that
// allows it.
TEST(HostFileSlow, AllocationFailureWhileReadingIsAnError) {
#ifdef ZORV_SANITIZE
    GTEST_SKIP() << "the sanitizer's allocator reports exhaustion and ends the process instead of failing";
#else
    TempDir dir;
    const auto path = sparse_file(dir / "64MiB", 64 * MiB);
    EXPECT_EXIT(read_with_little_memory(path), testing::ExitedWithCode(0),
                "kind: OutOfMemory, error: \"out of memory\"");
#endif
}

}  // namespace
