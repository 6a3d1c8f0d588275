// `zorv.fs` over 100,000 files: both listings give them all; an eager
// listing under an 8 MiB cap fails with Lua's memory error and the state
// goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/fs_test_support.hpp"

namespace {

using namespace fs_testing;

TEST(FsListingLarge, HundredThousandFilesFromBothListingsAndAMemoryErrorUnderACap) {
    DeepTempDir tmp;
    for (int i = 0; i < 100'000; ++i) {
        std::string name = tmp.path() + "/f";
        name += std::to_string(i);
        make_file(name);
    }
    auto state = fs_state(tmp.path());
    EXPECT_THAT(lines_of(state, "out = {tostring(#zorv.fs.ls(root))}"), ::testing::ElementsAre("100000"));
    EXPECT_THAT(lines_of(state, "local n, it = 0, zorv.fs.ls_stream(root) while it:next() do n = n + 1 end "
                                "out = {tostring(n)}"),
                ::testing::ElementsAre("100000"));

    auto capped = fs_state(tmp.path(), {.memory_cap = 8 * 1024 * 1024});
    const std::size_t before = capped.control().memory_used;
    EXPECT_EQ(response_testing::outcome(capped, "local t = zorv.fs.ls(root)"), "memory error: not enough memory");
    EXPECT_EQ(response_testing::outcome(capped, "collectgarbage() collectgarbage()"), "");
    EXPECT_LE(capped.control().memory_used, before + 256 * 1024);
    // The stream holds one entry at a time: it gets through under the same cap.
    EXPECT_THAT(lines_of(capped, "local n, it = 0, zorv.fs.ls_stream(root) while it:next() do n = n + 1 end "
                                 "out = {tostring(n)}"),
                ::testing::ElementsAre("100000"));
}

}  // namespace
