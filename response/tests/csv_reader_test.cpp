// The CSV reader on its own: the dialect's records, positions and error
// texts, whatever sizes the source's reads come in, its record limit, its
// memory hook, and random inputs from the bytes that matter.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/csv_reader.hpp"
#include "support/testing/test_support.hpp"

namespace {

using response::csv::CsvError;
using response::csv::CsvErrorKind;
using response::csv::CsvReader;
using response::csv::CsvRecord;
using response::csv::CsvSource;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A source over `bytes` whose reads give at most `step` bytes.
CsvSource csv_string_source(std::string bytes, std::size_t step) {
    return [bytes = std::move(bytes), step, at = std::size_t{0}](std::span<char> buffer) mutable
           -> std::expected<std::size_t, support::IoError> {
        const std::size_t n = std::min({step, buffer.size(), bytes.size() - at});
        std::copy_n(bytes.data() + at, n, buffer.data());
        at += n;
        return n;
    };
}

// Every record as "[f][f]" (fields as bytes) joined by " ", then, on the
// first error, " !" and its text.
std::string csv_read_all(const std::string& input, char delimiter = ',', std::size_t step = 65536,
                     std::uint64_t max_record = response::csv::CSV_MAX_RECORD) {
    CsvReader reader(csv_string_source(input, step), delimiter, {}, max_record);
    CsvRecord record;
    std::string out;
    for (;;) {
        const auto got = reader.next(record);
        if (!got) return out + (out.empty() ? "!" : " !") + got.error().text;
        if (!*got) return out;
        if (!out.empty()) out += ' ';
        for (std::size_t i = 0; i < record.size(); ++i) {
            out += '[';
            out += record.field(i);
            out += ']';
        }
    }
}

TEST(CsvReader, DialectTable) {
    const struct {
        std::string input;
        char delimiter;
        std::string expected;
    } cases[] = {
        {"", ',', ""},
        {"a,b\n1,2\n", ',', "[a][b] [1][2]"},
        {"a,b\n1,2", ',', "[a][b] [1][2]"},
        {"a,b\r\n1,2\r\n", ',', "[a][b] [1][2]"},
        {"a,b\r1,2\r", ',', "[a][b] [1][2]"},
        // Lines without a byte are no records, wherever they are.
        {"\n\r\n\ra,b\n\n\r\n1,2\n\n", ',', "[a][b] [1][2]"},
        {"\n\n", ',', ""},
        // Empty fields, and a line holding only a delimiter.
        {",\n,\n", ',', "[][] [][]"},
        {"a,\n,b", ',', "[a][] [][b]"},
        {"\"\"\n", ',', "[]"},
        {" \n", ',', "[ ]"},
        // Quoted: delimiter, line ends and doubled quotes belong to the field.
        {"\"a,b\",\"x\ny\",\"q\"\"q\"\n", ',', "[a,b][x\ny][q\"q]"},
        {"\"a\r\nb\"\n", ',', "[a\r\nb]"},
        {"\"\"\"\"", ',', "[\"]"},
        {"\"ab\"\"\"", ',', "[ab\"]"},
        // A quote inside an unquoted field is a character; text after a
        // closing quote is appended up to the delimiter or the line end.
        {"a\"b,c\n", ',', "[a\"b][c]"},
        {"\"ab\"c,d\n", ',', "[abc][d]"},
        {"\"ab\"c\"d\",e\n", ',', "[abc\"d\"][e]"},
        {"\"a\" ,b", ',', "[a ][b]"},
        // No trimming.
        {" a , b ", ',', "[ a ][ b ]"},
        // A byte order mark at the very start only.
        {"\xEF\xBB\xBF" "a,b\n", ',', "[a][b]"},
        {"\xEF\xBB\xBF", ',', ""},
        {"\xEF\xBB\xBF\n", ',', ""},
        {"\xEF\xBB", ',', "[\xEF\xBB]"},
        {"a\n\xEF\xBB\xBF", ',', "[a] [\xEF\xBB\xBF]"},
        // Other delimiters.
        {"a;b\n1;2\n", ';', "[a][b] [1][2]"},
        {"a\tb,c\n", '\t', "[a][b,c]"},
        {"a\xE9" "b\n", '\xE9', "[a][b]"},
        {"\xE9\x96\x8B\n", '\xE9', "[][\x96\x8B]"},
        // Quotes and line ends win over a delimiter of their own kind.
        {"a\"b\n\"c\"d\n", '"', "[a\"b] [cd]"},
        {"a,b\nc,d\n", '\n', "[a,b] [c,d]"},
        {"a,b\rc,d\r\n", '\r', "[a,b] [c,d]"},
        // NUL bytes are kept.
        {std::string("a\0b,\0\n", 6), ',', std::string("[a\0b][\0]", 8)},
        // Bytes are not checked here (the caller checks UTF-8).
        {"\xff,\xfe\n", ',', "[\xff][\xfe]"},
    };
    for (const auto& c : cases) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{65536}}) {
            EXPECT_EQ(csv_read_all(c.input, c.delimiter, step), c.expected)
                << support::debug_quote(c.input) << " read " << step << " at a time";
        }
    }
}

TEST(CsvReader, ErrorTextsAndPositions) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"a,b\n1,2,3\n",
         "[a][b] !CSV error: record 1 (line: 2, byte: 4): found record with 3 fields, but the previous record has 2 "
         "fields"},
        {"a,b\n1\n", "[a][b] !CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous "
                     "record has 2 fields"},
        // Blank lines and a byte order mark count for lines and bytes.
        {"\xEF\xBB\xBF" "a,b\r\n\r\n\n1\n",
         "[a][b] !CSV error: record 1 (line: 4, byte: 11): found record with 1 fields, but the previous record has "
         "2 fields"},
        // Line ends inside quotes count as lines; CR LF is one.
        {"\"a\r\nb\",c\n\"x\ny\"\n",
         "[a\r\nb][c] !CSV error: record 1 (line: 3, byte: 9): found record with 1 fields, but the previous record "
         "has 2 fields"},
        // Still open at the end: the record's position, the open field's index.
        {"a,b\n1,\"2\n3,4\n", "[a][b] !CSV parse error: record 1 (line 2, field: 1, byte: 4): unterminated quoted field"},
        {"\"2", "!CSV parse error: record 0 (line 1, field: 0, byte: 0): unterminated quoted field"},
        {"a\n\"b\"\"", "[a] !CSV parse error: record 1 (line 2, field: 0, byte: 2): unterminated quoted field"},
    };
    for (const auto& c : cases) {
        for (const std::size_t step : {std::size_t{1}, std::size_t{65536}}) {
            EXPECT_EQ(csv_read_all(c.input, ',', step), c.expected) << support::debug_quote(c.input) << " step " << step;
        }
    }
}

TEST(CsvReader, FieldCountErrorLeavesTheReaderAtTheNextRecord) {
    CsvReader reader(csv_string_source("a,b\n1\n2,3\n", 65536), ',');
    CsvRecord record;
    ASSERT_TRUE(reader.next(record).value_or(false));
    const auto bad = reader.next(record);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, CsvErrorKind::FieldCount);
    const auto next = reader.next(record);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ(record.index, 2u);
    EXPECT_EQ(record.field(1), "3");
}

TEST(CsvReader, RecordLimitCountsTheRecordsBytesNotItsLineEnd) {
    // Limit 8: "\"abcde\",x" is 9 bytes of the file (quotes and delimiter count).
    EXPECT_EQ(csv_read_all("12345678\n", ',', 3, 8), "[12345678]");
    EXPECT_EQ(csv_read_all("12345678\r\n1\n", ',', 3, 8), "[12345678] [1]");
    EXPECT_EQ(csv_read_all("\"abcde\",x\n", ',', 3, 8),
              "!CSV parse error: record 0 (line 1, field: 1, byte: 0): record longer than 8 bytes");
    EXPECT_EQ(csv_read_all("a\n123456789", ',', 1, 8),
              "[a] !CSV parse error: record 1 (line 2, field: 0, byte: 2): record longer than 8 bytes");
    EXPECT_EQ(csv_read_all("\"1234567\n9\"", ',', 65536, 8),
              "!CSV parse error: record 0 (line 1, field: 0, byte: 0): record longer than 8 bytes");
}

TEST(CsvReader, LongRecordIsRefusedWithoutHoldingIt) {
    // 100 MiB in one field: refused once 64 MiB are read, the buffers never
    // far beyond that.
    const std::uint64_t total = std::uint64_t{100} << 20;
    std::uint64_t given = 0;
    CsvSource endless = [&given, total](std::span<char> buffer) -> std::expected<std::size_t, support::IoError> {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - given));
        std::fill_n(buffer.data(), n, 'x');
        given += n;
        return n;
    };
    std::size_t most = 0;
    CsvReader reader(endless, ',', [&most](std::size_t bytes) {
        most = std::max(most, bytes);
        return true;
    });
    CsvRecord record;
    const auto got = reader.next(record);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CsvErrorKind::TooLong);
    EXPECT_EQ(got.error().text,
              "CSV parse error: record 0 (line 1, field: 0, byte: 0): record longer than 67108864 bytes");
    EXPECT_LT(given, (std::uint64_t{64} << 20) + (1 << 20));
    EXPECT_LE(most, (std::size_t{64} << 20) + (std::size_t{1} << 20));
}

TEST(CsvReader, ErrorsOtherThanFieldCountStay) {
    int reads = 0;
    CsvSource failing = [&reads](std::span<char> buffer) -> std::expected<std::size_t, support::IoError> {
        if (++reads > 1) return std::unexpected(support::IoError::from_errno(EIO));
        buffer[0] = 'a';
        buffer[1] = '\n';
        return 2;
    };
    CsvReader reader(failing, ',');
    CsvRecord record;
    ASSERT_TRUE(reader.next(record).value_or(false));
    for (int i = 0; i < 2; ++i) {
        const auto got = reader.next(record);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, CsvErrorKind::Read);
        EXPECT_EQ(got.error().text, "Input/output error (os error 5)");
    }
    EXPECT_EQ(reads, 2);  // not read again after the failure

    CsvReader open_quote(csv_string_source("\"a", 65536), ',');
    EXPECT_EQ(open_quote.next(record).error().kind, CsvErrorKind::Unterminated);
    EXPECT_EQ(open_quote.next(record).error().kind, CsvErrorKind::Unterminated);
}

TEST(CsvReader, MemoryHookRefusalEndsTheRead) {
    std::size_t allowed = 70 * 1024;
    CsvReader reader(csv_string_source(std::string(100 * 1024, 'x'), 65536), ',',
                     [&allowed](std::size_t bytes) { return bytes <= allowed; });
    CsvRecord record;
    const auto got = reader.next(record);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, CsvErrorKind::Memory);
    EXPECT_LE(reader.held_bytes(record), allowed);
}

TEST(CsvReader, Utf8ErrorNamesTheFirstBadFieldAndTheOffsetInIt) {
    const struct {
        std::string input;
        std::string expected;  // "" for none
    } cases[] = {
        {"a,b\n", ""},
        {"\xe2\x82\xac,\xf0\x9f\x98\x80\n", ""},
        {"x,y\na,\xff\n", "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in "
                        "field 1 near byte index 0"},
        {"ab\xe2\x82,\xff\n", "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid UTF-8 "
                              "in field 0 near byte index 2"},
        // The offset is within the field's text, quotes taken away.
        {"\"a\"\"b\xc0\",c\n", "CSV parse error: record 0 (line 1, field: 0, byte: 0): invalid utf-8: invalid "
                              "UTF-8 in field 0 near byte index 3"},
    };
    for (const auto& c : cases) {
        CsvReader reader(csv_string_source(c.input, 65536), ',');
        CsvRecord record;
        for (;;) {
            const auto got = reader.next(record);
            ASSERT_TRUE(got) << got.error().text;
            if (!*got) {
                EXPECT_EQ(c.expected, "") << support::debug_quote(c.input);
                break;
            }
            if (const auto error = response::csv::csv_utf8_error(record)) {
                EXPECT_EQ(*error, c.expected) << support::debug_quote(c.input);
                break;
            }
        }
    }
}

// Random files from the bytes the dialect cares about: every one reads to
// its end or stops at one of the known errors, in any read size, and the
// same way in every read size.
TEST(CsvReader, RandomInputsGiveRecordsOrAKnownError) {
    constexpr std::string_view alphabet = "a,\"\r\n\xff";
    std::mt19937 random(20240601);
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int n = 0; n < 100000; ++n) {
        std::string input(length(random), ' ');
        for (char& c : input) c = alphabet[pick(random)];
        const std::string whole = csv_read_all(input);
        const auto bang = whole.find('!');
        if (bang != std::string::npos) {
            const std::string_view error = std::string_view(whole).substr(bang + 1);
            ASSERT_TRUE(error.starts_with("CSV error: record ") || error.ends_with("unterminated quoted field"))
                << support::debug_quote(input) << " gave " << whole;
        }
        ASSERT_EQ(csv_read_all(input, ',', 1), whole) << support::debug_quote(input);
    }
}

}  // namespace
