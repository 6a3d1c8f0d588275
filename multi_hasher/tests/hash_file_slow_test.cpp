// Slow tests: run in the Release pass only (label "slow"), not under the sanitizers.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "multi_hasher/multi_hasher.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using support::testing::IsOk;

// A sparse file of 4 GiB + 3 bytes: the size does not wrap at 32 bits.
TEST(HashFileSlow, FileOfFourGibibytesPlusThree) {
#ifdef ZORV_SANITIZE
    GTEST_SKIP() << "slow: hashes 4 GiB, skipped under the sanitizers";
#endif
    support::testing::TempDir dir;
    const fs::path path = dir / "sparse";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::uint64_t size = (4ull << 30) + 3;
    ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
    ::close(fd);
    ASSERT_EQ(fs::file_size(path), size);

    auto h = multi_hasher::hash_file(path);
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->size, 4294967299u);
    auto md5sum = support::run_command({"md5sum", path.string()});
    ASSERT_THAT(md5sum, IsOk());
    EXPECT_EQ(h->md5, md5sum->out.substr(0, 32));
    EXPECT_GT(h->entropy, 0.0);
    EXPECT_LT(h->entropy, 0.001);
}

}  // namespace
