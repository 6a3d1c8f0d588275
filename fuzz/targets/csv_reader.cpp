// The CSV reader over arbitrary bytes. The first byte picks the delimiter
// and the size of the source's reads; the rest is the file. Reading ends
// (records or one of the reader's errors), the same way whatever the read
// size, with positions that only move forward; what reads without error is
// read back alike once written out with every field quoted.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "response/csv_reader.hpp"

namespace {

using response::csv::CsvErrorKind;
using response::csv::CsvReader;
using response::csv::CsvRecord;

struct CsvFuzzRead {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> errors;  // field count errors, then the final one
    bool failed = false;
};

CsvFuzzRead csv_fuzz_read(std::string_view bytes, char delimiter, std::size_t step) {
    CsvReader reader(
        [bytes, step, at = std::size_t{0}](std::span<char> buffer) mutable
        -> std::expected<std::size_t, support::IoError> {
            const std::size_t n = std::min({step, buffer.size(), bytes.size() - at});
            std::copy_n(bytes.data() + at, n, buffer.data());
            at += n;
            return n;
        },
        delimiter, {}, 256);
    CsvFuzzRead out;
    CsvRecord record;
    std::uint64_t last_byte = 0;
    std::uint64_t last_line = 1;
    for (std::uint64_t index = 0;; ++index) {
        const auto got = reader.next(record);
        if (!got) {
            out.errors.push_back(got.error().text);
            if (got.error().kind == CsvErrorKind::FieldCount) {
                if (!got.error().text.starts_with("CSV error: record ")) std::abort();
                continue;
            }
            if (got.error().kind != CsvErrorKind::Unterminated && got.error().kind != CsvErrorKind::TooLong) {
                std::abort();
            }
            // It stays.
            if (reader.next(record) || reader.next(record).error().text != got.error().text) std::abort();
            out.failed = true;
            return out;
        }
        if (!*got) return out;
        if (record.size() == 0 || record.index != index) std::abort();
        if ((index > 0 && record.byte <= last_byte) || record.line < last_line || record.byte >= bytes.size()) {
            std::abort();
        }
        last_byte = record.byte;
        last_line = record.line;
        std::vector<std::string> fields;
        for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record.field(i));
        out.records.push_back(std::move(fields));
    }
}

}  // namespace

ZORV_FUZZ_TARGET(csv_reader)(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char delimiter = static_cast<char>(data[0]);
    const std::size_t step = 1 + data[0] % 7;
    const std::string_view bytes = zorv::fuzz::as_text(data + 1, size - 1);

    const CsvFuzzRead whole = csv_fuzz_read(bytes, delimiter, bytes.size() + 1);
    const CsvFuzzRead pieces = csv_fuzz_read(bytes, delimiter, step);
    if (whole.records != pieces.records || whole.errors != pieces.errors) std::abort();

    // Written out quoted, every record reads back as it was.
    if (!whole.failed && whole.errors.empty() && delimiter != '"' && delimiter != '\r' && delimiter != '\n') {
        std::string written;
        for (const auto& fields : whole.records) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) written += delimiter;
                written += '"';
                for (const char c : fields[i]) {
                    if (c == '"') written += '"';
                    written += c;
                }
                written += '"';
            }
            written += "\r\n";
        }
        // Quoting adds bytes; the limit applies to the written form.
        const CsvFuzzRead again = csv_fuzz_read(written, delimiter, step);
        if (!again.failed && (again.records != whole.records || !again.errors.empty())) std::abort();
    }
    for (const auto& fields : whole.records) {
        CsvRecord record;
        for (const auto& field : fields) {
            record.bytes += field;
            record.ends.push_back(static_cast<std::uint32_t>(record.bytes.size()));
        }
        (void)response::csv::csv_utf8_error(record);
    }
    return 0;
}
