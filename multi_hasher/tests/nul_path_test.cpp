// A path holding a NUL byte is refused, never hashed as the file named by its
// part before the NUL.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "multi_hasher/multi_hasher.hpp"
#include "support/io_error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

TEST(HashFileNulInPath, IsRefusedNotCutShort) {
    support::testing::TempDir dir;
    const auto file = dir.write("file", "content");
    ASSERT_THAT(multi_hasher::hash_file(file), support::testing::IsOk());
    const std::filesystem::path cut(file.string() + std::string("\0x", 2));
    const auto r = multi_hasher::hash_file(cut);
    ASSERT_FALSE(r) << "hashed the file before the NUL: " << r->sha256;
    EXPECT_EQ(r.error(), support::IoError::nul_in_path());
    EXPECT_EQ(r.error().display(), "path contains a NUL byte");
}
