// A path holding a NUL byte is refused by the cached hasher and the file-time
// reader, never taken as the file named by its part before the NUL.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using agent_types::survey::FileTimes;
using agent_types::survey::HashCache;
using support::testing::IsErrWith;
using support::testing::IsOk;

// Each case first reads the same path without its tail. That must succeed, so the later refusal
// can come only from the NUL byte and not from a missing file.
TEST(SurveyFileNulInPath, HashingAndTimesRefuseIt) {
    support::testing::TempDir dir;
    dir.write("file", "content");
    support::HostRoot under_dir;
    // With this prefix "/file" means the file just written in dir, so paths resolved under a root
    // are covered as well.
    under_dir.prefix = dir.path();
    struct Case {
        std::string what;
        std::filesystem::path path;  // "<file>\0x"
        const support::HostRoot& root;
    };
    // The length is given because a string built from the literal alone would stop at the NUL and
    // be empty.
    const std::string nul_tail("\0x", 2);
    const Case cases[] = {
        {"real root", std::filesystem::path((dir / "file").string() + nul_tail), support::HostRoot::real()},
        {"root prefix", std::filesystem::path("/file" + nul_tail), under_dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path valid = c.path.native().substr(0, c.path.native().size() - 2);
        HashCache cache;
        ASSERT_THAT(agent_types::survey::hash_file_cached(valid, cache, c.root), IsOk());
        ASSERT_THAT(FileTimes::from_path(valid, c.root), IsOk());

        // A separate, empty cache, so that size 0 afterwards proves the refused path left no entry
        // behind.
        HashCache fresh;
        const auto hashes = agent_types::survey::hash_file_cached(c.path, fresh, c.root);
        EXPECT_THAT(hashes, IsErrWith(testing::Eq("path contains a NUL byte")));
        EXPECT_EQ(fresh.size(), 0u);
        const auto times = FileTimes::from_path(c.path, c.root);
        EXPECT_THAT(times, IsErrWith(testing::Eq("path contains a NUL byte")));
    }
}

}  // namespace
