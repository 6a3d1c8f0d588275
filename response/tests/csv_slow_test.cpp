// The CSV reader's positions past 4 GiB (a few seconds of reading).
#include <algorithm>
#include <cstdint>
#include <string_view>

#include <gtest/gtest.h>

#include "response/csv_reader.hpp"

namespace {

using response::csv::CsvReader;
using response::csv::CsvRecord;
using response::csv::CsvSource;

TEST(CsvReader, PositionsAreSixtyFourBit) {
    // 4.5 GiB of blank lines before the first record, given without holding them.
    const std::uint64_t blank = (std::uint64_t{9} << 30) / 2;
    // `given` is both the file position and the source's only state, so the input needs no
    // storage.
    std::uint64_t given = 0;
    CsvSource source = [&given, blank](std::span<char> buffer) -> std::expected<std::size_t, support::IoError> {
        // Zero bytes means end of input; the 4 is the length of `tail` and has to change with it.
        if (given >= blank + 4) return 0;
        if (given >= blank) {
            const std::string_view tail = "a,b\n";
            const std::size_t n = std::min<std::size_t>(buffer.size(), tail.size() - (given - blank));
            std::copy_n(tail.data() + (given - blank), n, buffer.data());
            given += n;
            return n;
        }
        // The minimum is taken in 64 bits and only then narrowed. It never exceeds buffer.size(),
        // so the cast loses nothing.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), blank - given));
        std::fill_n(buffer.data(), n, '\n');
        given += n;
        return n;
    };
    CsvReader reader(source, ',');
    CsvRecord record;
    ASSERT_TRUE(reader.next(record).value_or(false));
    // `blank` is 4831838208; an offset kept in 32 bits would have wrapped to 536870912.
    EXPECT_EQ(record.byte, blank);
    EXPECT_EQ(record.line, blank + 1);
    EXPECT_EQ(record.index, 0u);
}

}  // namespace
