/*
 * Splits a byte stream into CSV records, one per call of `next`, reading through a fixed chunk
 * buffer. `fill` refills the chunk only when it is used up, so every scan may be cut at any byte
 * and resumes after a refill. Field bytes are joined into one string in the caller's record, with
 * a list of end offsets marking the fields. The memory callback is asked before a buffer grows.
 * Read, memory, length and quoting failures are kept and returned again by later calls, while a
 * wrong field count is reported once.
 */
#include "response/csv_reader.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <utility>

#include "support/text.hpp"

namespace response::csv {

namespace {

constexpr std::size_t CSV_CHUNK = 64 * 1024;
constexpr char CSV_BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

}  // namespace

// Nothing is read or allocated here; the first `next` does both.
CsvReader::CsvReader(CsvSource source, char delimiter, CsvMemoryHook memory, std::uint64_t max_record)
    : source_(std::move(source)),
      memory_(std::move(memory)),
      delimiter_(delimiter),
      // A quote or a line end in the delimiter's place keeps its own meaning.
      delimiter_splits_(delimiter != '"' && delimiter != '\r' && delimiter != '\n'),
      max_record_(max_record) {}

// Counts capacities rather than sizes, since reserved memory is held whether used or not.
std::size_t CsvReader::held_bytes(const CsvRecord& record) const {
    return chunk_size_ + record.bytes.capacity() + record.ends.capacity() * sizeof(std::uint32_t);
}

CsvReader::Fill CsvReader::fill() {
    // Unread bytes come first, then a stored error, then the end, so data read before a failure is
    // still delivered and the source is not called again after either.
    if (pos_ < end_) return Fill::Data;
    if (read_error_) return Fill::Failed;
    if (eof_) return Fill::End;
    // The refill overwrites the old chunk, so a caller must have copied what it needs and must
    // fetch its pointer into the chunk anew.
    pos_ = end_ = 0;
    auto got = source_(std::span<char>(chunk_.get(), chunk_size_));
    if (!got) {
        read_error_ = std::move(got.error());
        return Fill::Failed;
    }
    if (*got == 0) {
        eof_ = true;
        return Fill::End;
    }
    end_ = std::min(*got, chunk_size_);
    return Fill::Data;
}

void CsvReader::skip_byte_order_mark() {
    // A read error here shows once the bytes before it are used.
    constexpr std::size_t mark = sizeof(CSV_BYTE_ORDER_MARK) - 1;
    // A source may return fewer bytes than asked for, even one at a time, so this reads on until
    // the mark can be compared or the input stops.
    while (end_ < mark && !eof_ && !read_error_) {
        auto got = source_(std::span<char>(chunk_.get() + end_, chunk_size_ - end_));
        if (!got) {
            read_error_ = std::move(got.error());
        } else if (*got == 0) {
            eof_ = true;
        } else {
            end_ += std::min(*got, chunk_size_ - end_);
        }
    }
    if (end_ >= mark && std::memcmp(chunk_.get(), CSV_BYTE_ORDER_MARK, mark) == 0) {
        pos_ = mark;
        // The mark counts in byte positions: the first record after it starts at byte 3 or later.
        offset_ = mark;
    }
}

void CsvReader::consume_line_end() {
    // CR LF is one line end: the LF after a CR that ended a line adds none.
    if (chunk_[pos_] == '\r') {
        ++line_;
        after_line_end_cr_ = true;
    } else {
        if (!after_line_end_cr_) ++line_;
        after_line_end_cr_ = false;
    }
    ++pos_;
    ++offset_;
}

bool CsvReader::append(CsvRecord& record, const char* data, std::size_t size) {
    std::string& bytes = record.bytes;
    if (bytes.size() + size > bytes.capacity()) {
        // Doubling, but never far past the most one record may hold.
        const std::size_t cap_limit = static_cast<std::size_t>(std::min<std::uint64_t>(max_record_ + 1, SIZE_MAX / 2));
        // With 256 bytes full and 10 more to add, this asks for 512. The needed size always wins
        // over the doubling limit.
        const std::size_t wanted =
            std::max({bytes.size() + size, std::min(bytes.capacity() * 2, cap_limit), std::size_t{256}});
        // The callback gets the new total of all buffers, not the increase.
        if (memory_ && !memory_(chunk_size_ + wanted + record.ends.capacity() * sizeof(std::uint32_t))) {
            return false;
        }
        bytes.reserve(wanted);
    }
    bytes.append(data, size);
    return true;
}

// Closes the current field by noting where its bytes end: `ab,c` gives the bytes `abc` and the
// ends 2 and 3. An empty field repeats the previous end.
bool CsvReader::end_field(CsvRecord& record) {
    auto& ends = record.ends;
    if (ends.size() == ends.capacity()) {
        const std::size_t wanted = std::max<std::size_t>(ends.capacity() * 2, 16);
        if (memory_ && !memory_(chunk_size_ + record.bytes.capacity() + wanted * sizeof(std::uint32_t))) {
            return false;
        }
        ends.reserve(wanted);
    }
    // A record spans at most `max_record_` bytes, so its offsets fit.
    ends.push_back(static_cast<std::uint32_t>(record.bytes.size()));
    return true;
}

// Counts consumed input, including quotes and delimiters, not the bytes stored. A record of
// exactly `max_record_` bytes passes.
bool CsvReader::within_limit(std::uint64_t start) const { return offset_ - start <= max_record_; }

std::unexpected<CsvError> CsvReader::fail(CsvErrorKind kind, std::string text) {
    // Storing the failure makes it final: `next` returns it again before touching any state.
    failure_ = CsvError{kind, std::move(text)};
    return std::unexpected(*failure_);
}

std::unexpected<CsvError> CsvReader::fail_at(CsvErrorKind kind, const CsvRecord& record, std::string_view what) {
    // `record.size()` is the number of fields finished so far, which is the zero-based index of
    // the field being read.
    return fail(kind, fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): {}", record.index,
                                  record.line, record.size(), record.byte, what));
}

std::unexpected<CsvError> CsvReader::fail_too_long(const CsvRecord& record) {
    return fail_at(CsvErrorKind::TooLong, record, fmt::format("record longer than {} bytes", max_record_));
}

std::unexpected<CsvError> CsvReader::fail_memory() { return fail(CsvErrorKind::Memory, "not enough memory"); }

// Returns true with a record, false at the end of the input, or an error. The caller's record is
// reused, so its capacity carries over, and after an error its content may be partial.
std::expected<bool, CsvError> CsvReader::next(CsvRecord& record) {
    if (failure_) return std::unexpected(*failure_);
    if (!started_) {
        started_ = true;
        if (memory_ && !memory_(CSV_CHUNK)) return fail_memory();
        chunk_.reset(new char[CSV_CHUNK]);
        chunk_size_ = CSV_CHUNK;
        skip_byte_order_mark();
    }
    const auto read_failure = [this] { return fail(CsvErrorKind::Read, read_error_->display()); };

    // Lines without a byte are no records.
    for (;;) {
        const Fill f = fill();
        if (f == Fill::Failed) return read_failure();
        if (f == Fill::End) return false;
        while (pos_ < end_ && (chunk_[pos_] == '\n' || chunk_[pos_] == '\r')) consume_line_end();
        if (pos_ < end_) break;
    }
    // The flag matters only between records; cleared here, it cannot hide a later LF that ends
    // this record.
    after_line_end_cr_ = false;

    record.bytes.clear();
    record.ends.clear();
    record.index = records_;
    record.line = line_;
    record.byte = offset_;
    const std::uint64_t start = offset_;
    // How many more bytes may be consumed before the record is too long by one.
    const auto room = [&] { return static_cast<std::size_t>(std::min<std::uint64_t>(max_record_ - (offset_ - start) + 1, SIZE_MAX)); };
    const auto take = [&](std::size_t n) -> bool {
        pos_ += n;
        offset_ += n;
        return within_limit(start);
    };

    for (;;) {  // one field per round
        // The end of input is no special case here: after the delimiter in `a,` the unquoted scan
        // below finds the end at once and closes an empty second field.
        Fill f = fill();
        if (f == Fill::Failed) return read_failure();
        // A quote opens a quoted field only as its first byte; in `a"b` it is plain text.
        if (f == Fill::Data && chunk_[pos_] == '"') {
            if (!take(1)) return fail_too_long(record);
            bool after_carriage_return = false;
            for (;;) {
                f = fill();
                if (f == Fill::Failed) return read_failure();
                if (f == Fill::End) return fail_at(CsvErrorKind::Unterminated, record, "unterminated quoted field");
                const char* p = chunk_.get() + pos_;
                // Capping the scan by `room` stops an overlong record one byte past the limit,
                // instead of first copying the rest of the chunk.
                const std::size_t n = std::min(end_ - pos_, room());
                std::size_t i = 0;
                while (i < n && p[i] != '"' && p[i] != '\r' && p[i] != '\n') ++i;
                if (i > 0) {
                    if (!append(record, p, i)) return fail_memory();
                    after_carriage_return = false;
                    if (!take(i)) return fail_too_long(record);
                }
                // The chunk is used up without a special byte; had `room` ended the scan, `take`
                // would already have failed.
                if (i == n) continue;
                const char c = p[i];
                if (c == '\r' || c == '\n') {
                    // Line ends inside quotes are data and are stored unchanged; only the line
                    // count treats CR LF as one.
                    if (!append(record, p + i, 1)) return fail_memory();
                    // CR LF is one line end.
                    if (c == '\r' || !after_carriage_return) ++line_;
                    after_carriage_return = c == '\r';
                    if (!take(1)) return fail_too_long(record);
                    continue;
                }
                // A quote: doubled it stands for one, else it closes the field.
                if (!take(1)) return fail_too_long(record);
                // The byte after the quote may be in the next chunk, so it is fetched before
                // deciding. At the end of the input the quote simply closes the field.
                f = fill();
                if (f == Fill::Failed) return read_failure();
                if (f == Fill::Data && chunk_[pos_] == '"') {
                    // `"a""b"` is stored as `a"b`.
                    if (!append(record, "\"", 1)) return fail_memory();
                    after_carriage_return = false;
                    if (!take(1)) return fail_too_long(record);
                    continue;
                }
                break;
            }
        }
        // Unquoted text, or the text after a closing quote, up to the
        // delimiter or the line end.
        bool record_ends = false;
        for (;;) {
            f = fill();
            if (f == Fill::Failed) return read_failure();
            if (f == Fill::End) {
                record_ends = true;
                break;
            }
            const char* p = chunk_.get() + pos_;
            const std::size_t n = std::min(end_ - pos_, room());
            std::size_t i = 0;
            while (i < n && p[i] != '\r' && p[i] != '\n' && !(delimiter_splits_ && p[i] == delimiter_)) ++i;
            if (i > 0) {
                // Text after a closing quote joins the same field: `"ab"cd` gives `abcd`.
                if (!append(record, p, i)) return fail_memory();
                if (!take(i)) return fail_too_long(record);
            }
            if (i == n) continue;
            if (p[i] == '\r' || p[i] == '\n') {
                // The line end is not checked against the record limit. Of a CR LF only the CR is
                // taken here; the next call skips the LF as an empty line.
                consume_line_end();
                record_ends = true;
            } else if (!take(1)) {
                return fail_too_long(record);
            }
            break;
        }
        if (!end_field(record)) return fail_memory();
        if (record_ends) break;
    }

    // Counted before the field check, so a record with a wrong count still uses up its index.
    ++records_;
    if (!first_count_) {
        first_count_ = record.size();
    } else if (record.size() != *first_count_) {
        // Not stored as a failure: the record is fully consumed, so a further call goes on with
        // the next one. The comparison is with the first record throughout; after 3 fields and
        // then 2, the third record is again measured against 3.
        return std::unexpected(CsvError{
            CsvErrorKind::FieldCount,
            fmt::format("CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous "
                        "record has {} fields",
                        record.index, record.line, record.byte, record.size(), *first_count_)});
    }
    return true;
}

// The reader does not check the encoding itself, so its caller decides what a bad record means.
// Only the first bad field is reported; the byte is the record's start in the input, while the
// index counts within the field.
std::optional<std::string> csv_utf8_error(const CsvRecord& record) {
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (const auto fault = support::first_utf8_fault(record.field(i))) {
            return fmt::format(
                "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} "
                "near byte index {}",
                record.index, record.line, i, record.byte, i, fault->index);
        }
    }
    return std::nullopt;
}

}  // namespace response::csv
