// The bounded line reader: lines as bytes, long lines skipped unheld, the end
// only at end of file or on a read error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using support::testing::IsOk;
using ::testing::ElementsAreArray;

// One input and what the reader should make of it. The limit is the longest line handed out, in
// bytes without its line feed, and skipped is how many longer lines were passed over.
struct LineCase {
    std::string name;
    std::string bytes;
    std::size_t limit;
    std::vector<std::string> lines;
    std::uint64_t skipped;
};

class LineReaderCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderCases, YieldsTheLinesItShould) {
    const LineCase& c = GetParam();
    support::testing::TempDir tmp;
    auto file = support::open_host_file(tmp.write("f", c.bytes));
    ASSERT_THAT(file, IsOk());
    support::LineReader reader(*file, c.limit);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    EXPECT_EQ(reader.skipped(), c.skipped);
    // An empty result from next() means either end of file or a failed read, and only error()
    // tells them apart. Asking again after the end must keep giving nothing.
    EXPECT_EQ(reader.error(), std::nullopt);
    EXPECT_EQ(reader.next(), std::nullopt);
}

const std::string kLong(1 << 20, 'x');

// With a limit of 4, "abcd" just fits, "abcde" adds one to skipped, and "xy" after it is still
// read. A long last line counts as skipped even without a line feed. The explicit length 7 keeps
// the NUL, at which a plain literal would be cut. The 70000-byte line is under its limit of 80000
// and must come back whole.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineReaderCases,
    ::testing::Values(LineCase{"Empty", "", 16, {}, 0}, LineCase{"TwoLines", "a\nb\n", 16, {"a", "b"}, 0},
                      LineCase{"LastWithoutLineFeed", "a\nb", 16, {"a", "b"}, 0},
                      LineCase{"EmptyLinesCount", "\n\na\n", 16, {"", "", "a"}, 0},
                      LineCase{"CarriageReturnAndBytesKept", std::string("a\r\n\xff\0b\n", 7), 16, {"a\r", std::string("\xff\0b", 3)}, 0},
                      LineCase{"ExactlyTheLimit", "abcd\nabcde\nxy\n", 4, {"abcd", "xy"}, 1},
                      LineCase{"LongLastLineSkipped", "xy\nabcdefgh", 4, {"xy"}, 1},
                      LineCase{"MegabyteLineSkippedLaterLinesRead", "a\n" + kLong + "\nb\n" + kLong, 4096, {"a", "b"}, 2},
                      LineCase{"LinesAcrossReadChunks", std::string(70000, 'y') + "\nz\n", 80000,
                               {std::string(70000, 'y'), "z"}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(LineReader, AReadErrorEndsTheLinesAndIsKept) {
    // Reading /proc/self/mem at offset 0 fails: nothing is mapped there.
    auto file = support::open_host_file("/proc/self/mem");
    // Some systems do not allow this file to be opened, which says nothing about the reader, so
    // the test is skipped there.
    if (!file) GTEST_SKIP() << "cannot open /proc/self/mem: " << file.error().display();
    support::LineReader reader(*file, 4096);
    // The caller's loop ends just as it would at end of file; the reason has to be fetched from
    // error().
    EXPECT_EQ(reader.next(), std::nullopt);
    ASSERT_TRUE(reader.error().has_value());
    EXPECT_EQ(reader.error()->display(), "Input/output error (os error 5)");
}

}  // namespace
