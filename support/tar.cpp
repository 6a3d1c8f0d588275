/*
 * Builds 512-byte tar headers and streams members through a sink. make_header fills a zeroed block
 * field by field: put_number tries octal and, with gnu_forms, falls back to base-256, and the
 * checksum comes last because it sums the other fields. TarWriter is a small state machine over
 * open_ and finished_: begin, write_data as often as needed and end for a member, then finish once
 * after the last; a call out of turn returns an error. Output goes through write, so
 * bytes_written_ counts what the sink accepted.
 */
#include "support/tar.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "support/host.hpp"

namespace support::tar {

namespace {

// Field offsets and widths of the header.
constexpr std::size_t NAME_AT = 0;
constexpr std::size_t MODE_AT = 100;
constexpr std::size_t UID_AT = 108;
constexpr std::size_t GID_AT = 116;
constexpr std::size_t SIZE_AT = 124;
constexpr std::size_t MTIME_AT = 136;
constexpr std::size_t CHECKSUM_AT = 148;
constexpr std::size_t TYPEFLAG_AT = 156;
constexpr std::size_t MAGIC_AT = 257;
constexpr std::size_t DEVMAJOR_AT = 329;
constexpr std::size_t DEVMINOR_AT = 337;
constexpr std::size_t SHORT_FIELD = 8;
constexpr std::size_t LONG_FIELD = 12;

// 7 octal digits for the short fields.
constexpr std::uint64_t MAX_SHORT_VALUE = 07777777;

// The explicit length keeps the closing NUL, which construction from a plain C string would drop.
constexpr std::string_view GNU_MAGIC{"ustar  \0", 8};

using Block = std::array<char, BLOCK_BYTES>;

// `value` as `width - 1` octal digits with leading zeros and a NUL; the caller
// has checked that it fits.
void put_octal(Block& block, std::size_t at, std::size_t width, std::uint64_t value) {
    const std::size_t digits = width - 1;
    // Fills from the last digit backwards, three bits at a time: 0644 with width 8 becomes
    // "0000644" and a NUL.
    for (std::size_t i = 0; i < digits; ++i) {
        block[at + digits - 1 - i] = static_cast<char>('0' + (value & 7u));
        value >>= 3;
    }
    block[at + digits] = '\0';
}

// Whether `value` fits the `width - 1` octal digits of a field.
bool fits_octal(std::uint64_t value, std::size_t width) { return value < (std::uint64_t{1} << (3 * (width - 1))); }

// GNU base-256: the value big-endian in two's complement over the whole
// field, the first byte's high bit set. False when it does not fit.
bool put_base256(Block& block, std::size_t at, std::size_t width, std::int64_t value) {
    // Room for the value and its sign below the marker bit.
    const std::size_t bits = 8 * width - 1;
    // An 8-byte field leaves 63 bits, so values run from -2^62 to 2^62 - 1. A 12-byte field leaves
    // 95, which holds every int64, and the shift below would be undefined there.
    if (bits < 64) {
        const std::int64_t limit = std::int64_t{1} << (bits - 1);
        if (value >= limit || value < -limit) return false;
    }
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t shift = 8 * i;
        // Shifting an int64 by 64 or more is undefined, so the top four bytes of a 12-byte field
        // are filled with the sign instead.
        const std::int64_t part = shift < 64 ? (value >> shift) : (value < 0 ? -1 : 0);
        block[at + width - 1 - i] = static_cast<char>(part & 0xff);
    }
    // The range check keeps this bit a mere copy of the sign, so setting it loses nothing.
    // 2097152, the first value too large for 7 octal digits, becomes 80 00 00 00 00 20 00 00 in
    // hex.
    block[at] = static_cast<char>(static_cast<unsigned char>(block[at]) | 0x80u);
    return true;
}

// `value` in octal, else (with the GNU forms) in base-256; false when neither holds it.
bool put_number(Block& block, std::size_t at, std::size_t width, std::int64_t value, bool gnu_forms) {
    // Octal wins whenever it fits, so gnu_forms changes nothing for ordinary values. An mtime of
    // -1 fails without it and becomes twelve 0xff bytes with it.
    if (value >= 0 && fits_octal(static_cast<std::uint64_t>(value), width)) {
        put_octal(block, at, width, static_cast<std::uint64_t>(value));
        return true;
    }
    return gnu_forms && put_base256(block, at, width, value);
}

std::expected<void, BoxedError> put_short_field(Block& block, std::size_t at, std::string_view what,
                                                std::string_view name, const std::optional<std::uint32_t>& value,
                                                bool gnu_forms) {
    // An absent value leaves the field all NUL, which differs from a given 0, written as seven '0'
    // digits and a NUL.
    if (!value) return {};
    if (!put_number(block, at, SHORT_FIELD, *value, gnu_forms)) {
        return std::unexpected(BoxedError::message(
            fmt::format("tar member {}: {} {:o} does not fit 7 octal digits", debug_quote(name), what, *value)));
    }
    return {};
}

std::expected<Block, BoxedError> make_header(std::string_view name, std::uint64_t size, const HeaderFields& fields) {
    if (name.empty()) return std::unexpected(BoxedError::message("tar member name is empty"));
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(
            BoxedError::message(fmt::format("tar member name {} holds a NUL byte", debug_quote(name))));
    }
    if (name.size() > MAX_NAME_LENGTH && !fields.gnu_forms) {
        return std::unexpected(BoxedError::message(fmt::format("tar member name {} is {} bytes long, at most {} fit",
                                                               debug_quote(name), name.size(), MAX_NAME_LENGTH)));
    }

    // Value-initialised to NUL bytes; absent fields, the name's padding and the unused tail rely
    // on it.
    Block block{};
    // A name of exactly 100 bytes fills the field with no closing NUL. A longer one gets here only
    // with gnu_forms and is cut to its first 100 bytes.
    std::memcpy(block.data() + NAME_AT, name.data(), std::min(name.size(), MAX_NAME_LENGTH));
    if (auto r = put_short_field(block, MODE_AT, "mode", name, fields.mode, fields.gnu_forms); !r)
        return std::unexpected(r.error());
    if (auto r = put_short_field(block, UID_AT, "uid", name, fields.uid, fields.gnu_forms); !r)
        return std::unexpected(r.error());
    if (auto r = put_short_field(block, GID_AT, "gid", name, fields.gid, fields.gnu_forms); !r)
        return std::unexpected(r.error());
    if (auto r = put_short_field(block, DEVMAJOR_AT, "devmajor", name, fields.devmajor, fields.gnu_forms); !r)
        return std::unexpected(r.error());
    if (auto r = put_short_field(block, DEVMINOR_AT, "devminor", name, fields.devminor, fields.gnu_forms); !r)
        return std::unexpected(r.error());
    // The first test must come before the cast: a size above the int64 maximum would turn negative
    // and could then be written in base-256 as a negative number.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        !put_number(block, SIZE_AT, LONG_FIELD, static_cast<std::int64_t>(size), fields.gnu_forms)) {
        return std::unexpected(BoxedError::message(fmt::format(
            "tar member {} is {} bytes long, at most {} fit", debug_quote(name), size, MAX_MEMBER_SIZE)));
    }
    if (!put_number(block, MTIME_AT, LONG_FIELD, fields.mtime.value_or(0), fields.gnu_forms)) {
        // Reading the optional is valid here: an absent mtime was tried as 0, which fits, so a
        // failure means a value was given.
        return std::unexpected(BoxedError::message(fmt::format(
            "tar member {}: modification time {} does not fit 11 octal digits", debug_quote(name), *fields.mtime)));
    }
    block[TYPEFLAG_AT] = fields.typeflag;
    std::memcpy(block.data() + MAGIC_AT, GNU_MAGIC.data(), GNU_MAGIC.size());

    // The sum of the header's bytes, unsigned, with the checksum field as blanks.
    std::fill_n(block.begin() + CHECKSUM_AT, SHORT_FIELD, ' ');
    std::uint32_t sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits are enough.
    put_octal(block, CHECKSUM_AT, SHORT_FIELD - 1, sum);  // 6 digits and a NUL; the blank stays
    return block;
}

}  // namespace

std::expected<Block, BoxedError> header_block(std::string_view name, std::uint64_t size, const HeaderFields& fields) {
    // Refused even with gnu_forms, since a single block cannot also carry the extra member that
    // holds a long name.
    if (name.size() > MAX_NAME_LENGTH) {
        return std::unexpected(BoxedError::message(fmt::format("tar member name {} is {} bytes long, at most {} fit",
                                                               debug_quote(name), name.size(), MAX_NAME_LENGTH)));
    }
    return make_header(name, size, fields);
}

// The lambda keeps only the descriptor number, so the caller must leave fd open until the last
// write.
TarWriter::TarWriter(int fd)
    : sink_([fd](std::string_view bytes) -> std::expected<void, BoxedError> {
          if (auto r = write_all(fd, bytes); !r) return std::unexpected(BoxedError(r.error()));
          return {};
      }) {}

std::expected<void, BoxedError> TarWriter::write(std::string_view bytes) {
    if (auto r = sink_(bytes); !r) return r;
    // Counted only after the sink succeeds; a write that fails part way adds nothing to the count.
    bytes_written_ += bytes.size();
    return {};
}

std::expected<void, BoxedError> TarWriter::write_zeros(std::uint64_t count) {
    static constexpr std::array<char, 8 * BLOCK_BYTES> zeros{};
    while (count != 0) {
        // Goes out in pieces of at most 4096 bytes: 10000 zeros become 4096, 4096 and 1808.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
        if (auto r = write(std::string_view(zeros.data(), piece)); !r) return r;
        count -= piece;
    }
    return {};
}

std::expected<void, BoxedError> TarWriter::begin(std::string_view name, std::uint64_t size,
                                                 const HeaderFields& fields) {
    if (finished_) return std::unexpected(BoxedError::message("tar archive already finished"));
    if (open_) return std::unexpected(BoxedError::message("tar member not ended"));
    // Built before the long-name member is written, so a bad name or number fails with the archive
    // still untouched.
    auto header = make_header(name, size, fields);
    if (!header) return std::unexpected(header.error());
    if (name.size() > MAX_NAME_LENGTH) {
        // The whole name, with a closing NUL, as the data of a member of its own.
        HeaderFields long_fields{.mode = 0, .uid = 0, .gid = 0, .mtime = 0, .typeflag = 'L', .gnu_forms = true};
        auto long_header = make_header(LONG_NAME_MEMBER, name.size() + 1, long_fields);
        if (!long_header) return std::unexpected(long_header.error());
        if (auto r = write(std::string_view(long_header->data(), long_header->size())); !r) return r;
        if (auto r = write(name); !r) return r;
        // Adds between 1 and 512 zeros, so the closing NUL counted in the header's size is present
        // even when the name fills its blocks: 511 bytes get 1, 512 bytes get 512.
        if (auto r = write_zeros(BLOCK_BYTES - name.size() % BLOCK_BYTES); !r) return r;
    }
    if (auto r = write(std::string_view(header->data(), header->size())); !r) return r;
    open_ = true;
    size_ = size;
    remaining_ = size;
    return {};
}

std::expected<void, BoxedError> TarWriter::write_data(std::string_view bytes) {
    if (!open_) return std::unexpected(BoxedError::message("tar member not begun"));
    // Data that is too long is refused whole: nothing is written and remaining_ stays as it was.
    if (bytes.size() > remaining_) {
        return std::unexpected(BoxedError::message(
            fmt::format("tar member data is {} bytes longer than its header says", bytes.size() - remaining_)));
    }
    if (auto r = write(bytes); !r) return r;
    remaining_ -= bytes.size();
    return {};
}

std::expected<std::uint64_t, BoxedError> TarWriter::end() {
    if (!open_) return std::unexpected(BoxedError::message("tar member not begun"));
    const std::uint64_t missing = remaining_;
    // Padding follows the declared size, not the bytes received. With size 1000 and 700 written,
    // 300 are missing and the tail of 488 needs 24 more, so 324 zeros go out and 300 is returned.
    const std::uint64_t tail = size_ % BLOCK_BYTES;
    const std::uint64_t padding = tail == 0 ? 0 : BLOCK_BYTES - tail;
    if (auto r = write_zeros(missing + padding); !r) return std::unexpected(r.error());
    open_ = false;
    remaining_ = 0;
    ++members_;
    return missing;
}

std::expected<void, BoxedError> TarWriter::add(std::string_view name, std::string_view data,
                                               const HeaderFields& fields) {
    if (auto r = begin(name, data.size(), fields); !r) return r;
    if (auto r = write_data(data); !r) return r;
    // The declared size is data.size(), so nothing is missing here and the returned count can be
    // dropped.
    if (auto r = end(); !r) return std::unexpected(r.error());
    return {};
}

std::expected<void, BoxedError> TarWriter::finish() {
    if (finished_) return std::unexpected(BoxedError::message("tar archive already finished"));
    if (open_) return std::unexpected(BoxedError::message("tar member not ended"));
    if (auto r = write_zeros(2 * BLOCK_BYTES); !r) return r;
    // Set only once both blocks are written; from then on begin and finish return an error.
    finished_ = true;
    return {};
}

}  // namespace support::tar
