#pragma once
// A streaming CSV reader for `zorv.csv.open`, pure C++ (no Lua), so it can be
// tested and fuzzed on its own.
//
// Dialect: fields separated by one delimiter byte; a record ends at "\n",
// "\r" or "\r\n"; a field that starts with a double quote is quoted: inside
// it the delimiter and line ends belong to the field and "" stands for one
// quote. No escape character, no comments, no trimming, and every record
// must have as many fields as the first one. Where RFC 4180 is silent:
//   - a line with no bytes at all is not a record (it still counts for the
//     line and byte positions);
//   - a UTF-8 byte order mark at the very start is skipped (offsets count it);
//   - a quote inside an unquoted field is an ordinary character, and the text
//     after a closing quote is appended to the field up to the delimiter or
//     the line end (`"ab"c` gives abc);
//   - quotes and line ends take precedence over the delimiter, so a delimiter
//     of `"`, CR or LF never splits a field;
//   - a quoted field still open at the end of the file is an error (reading
//     on would turn the rest of the file into one field and drop every later
//     record silently);
//   - one record may span at most `CSV_MAX_RECORD` bytes of the file.
//
// Positions in error texts: the record index counts from 0 with the file's
// first record as record 0, lines from 1, byte offsets from 0 at the start of
// the file, fields from 0; line and byte are those of the record's first
// byte. All counters are 64-bit.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/io_error.hpp"

namespace response::csv {

// The most bytes of the file one record may span (its line end not counted).
inline constexpr std::uint64_t CSV_MAX_RECORD = std::uint64_t{64} << 20;

// One record: its fields' contents back to back, with the end offset of each.
struct CsvRecord {
    std::string bytes;
    std::vector<std::uint32_t> ends;
    std::uint64_t index = 0;  // record index
    std::uint64_t line = 1;   // line of its first byte
    std::uint64_t byte = 0;   // offset of its first byte

    std::size_t size() const { return ends.size(); }
    std::string_view field(std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
};

enum class CsvErrorKind {
    FieldCount,    // the record's field count differs from the first record's
    Unterminated,  // a quoted field open at the end of the file
    TooLong,       // a record longer than the limit
    Read,          // the source failed; the text is its error
    Memory,        // the memory hook refused a buffer
};

struct CsvError {
    CsvErrorKind kind;
    std::string text;
};

// Where the bytes come from: one read into `buffer`, 0 at end of file.
using CsvSource = std::function<std::expected<std::size_t, support::IoError>(std::span<char> buffer)>;
// Asked before the reader's buffers grow, with the total bytes they would
// then hold; false refuses (the read fails with `CsvErrorKind::Memory`).
using CsvMemoryHook = std::function<bool(std::size_t total)>;

class CsvReader {
public:
    CsvReader(CsvSource source, char delimiter, CsvMemoryHook memory = {},
              std::uint64_t max_record = CSV_MAX_RECORD);

    // Reads the next record into `record`: true, or false at the end. A field
    // count mismatch leaves the reader ready for the next record; any other
    // error ends the reading, and every later call gives it again.
    [[nodiscard]] std::expected<bool, CsvError> next(CsvRecord& record);

    // Bytes the reader holds in its buffers (chunk and record).
    std::size_t held_bytes(const CsvRecord& record) const;

private:
    enum class Fill { Data, End, Failed };
    // Makes at least one unread byte available, reading when none is.
    Fill fill();
    void skip_byte_order_mark();
    // Consumes the line end at the read position (CR, LF or CR LF).
    void consume_line_end();
    [[nodiscard]] bool append(CsvRecord& record, const char* data, std::size_t size);
    [[nodiscard]] bool end_field(CsvRecord& record);
    [[nodiscard]] bool within_limit(std::uint64_t start) const;
    std::unexpected<CsvError> fail(CsvErrorKind kind, std::string text);
    std::unexpected<CsvError> fail_at(CsvErrorKind kind, const CsvRecord& record, std::string_view what);
    std::unexpected<CsvError> fail_too_long(const CsvRecord& record);
    std::unexpected<CsvError> fail_memory();

    CsvSource source_;
    CsvMemoryHook memory_;
    char delimiter_;
    bool delimiter_splits_;
    std::uint64_t max_record_;
    std::unique_ptr<char[]> chunk_;
    std::size_t chunk_size_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool started_ = false;
    std::optional<CsvError> failure_;
    std::optional<support::IoError> read_error_;
    std::uint64_t offset_ = 0;
    std::uint64_t line_ = 1;
    bool after_line_end_cr_ = false;
    std::uint64_t records_ = 0;
    std::optional<std::size_t> first_count_;
};

// The UTF-8 error of a record (the first field, in order, that is not valid
// UTF-8), or nothing when every field is text:
// "CSV parse error: record R (line L, field: F, byte: B): invalid utf-8:
// invalid UTF-8 in field F near byte index I", I the offset within the field.
std::optional<std::string> csv_utf8_error(const CsvRecord& record);

}  // namespace response::csv
