#include "support/tar.hpp"

#include <algorithm>
#include <cstring>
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
constexpr std::size_t SHORT_FIELD = 8;
constexpr std::size_t LONG_FIELD = 12;

// 7 octal digits for the short fields.
constexpr std::uint64_t MAX_SHORT_VALUE = 07777777;

constexpr std::string_view GNU_MAGIC{"ustar  \0", 8};

using Block = std::array<char, BLOCK_BYTES>;

// `value` as `width - 1` octal digits with leading zeros and a NUL; the caller
// has checked that it fits.
void put_octal(Block& block, std::size_t at, std::size_t width, std::uint64_t value) {
    const std::size_t digits = width - 1;
    for (std::size_t i = 0; i < digits; ++i) {
        block[at + digits - 1 - i] = static_cast<char>('0' + (value & 7u));
        value >>= 3;
    }
    block[at + digits] = '\0';
}

std::expected<void, BoxedError> put_short_field(Block& block, std::size_t at, std::string_view what,
                                                std::string_view name, const std::optional<std::uint32_t>& value) {
    if (!value) return {};
    if (*value > MAX_SHORT_VALUE) {
        return std::unexpected(BoxedError::message(
            fmt::format("tar member {}: {} {:o} does not fit 7 octal digits", debug_quote(name), what, *value)));
    }
    put_octal(block, at, SHORT_FIELD, *value);
    return {};
}

}  // namespace

std::expected<Block, BoxedError> header_block(std::string_view name, std::uint64_t size, const HeaderFields& fields) {
    if (name.empty()) return std::unexpected(BoxedError::message("tar member name is empty"));
    if (name.size() > MAX_NAME_LENGTH) {
        return std::unexpected(BoxedError::message(fmt::format("tar member name {} is {} bytes long, at most {} fit",
                                                               debug_quote(name), name.size(), MAX_NAME_LENGTH)));
    }
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(
            BoxedError::message(fmt::format("tar member name {} holds a NUL byte", debug_quote(name))));
    }
    if (size > MAX_MEMBER_SIZE) {
        return std::unexpected(BoxedError::message(fmt::format(
            "tar member {} is {} bytes long, at most {} fit", debug_quote(name), size, MAX_MEMBER_SIZE)));
    }
    if (fields.mtime && (*fields.mtime < 0 || static_cast<std::uint64_t>(*fields.mtime) > MAX_MEMBER_SIZE)) {
        return std::unexpected(BoxedError::message(fmt::format(
            "tar member {}: modification time {} does not fit 11 octal digits", debug_quote(name), *fields.mtime)));
    }

    Block block{};
    std::memcpy(block.data() + NAME_AT, name.data(), name.size());
    if (auto r = put_short_field(block, MODE_AT, "mode", name, fields.mode); !r) return std::unexpected(r.error());
    if (auto r = put_short_field(block, UID_AT, "uid", name, fields.uid); !r) return std::unexpected(r.error());
    if (auto r = put_short_field(block, GID_AT, "gid", name, fields.gid); !r) return std::unexpected(r.error());
    put_octal(block, SIZE_AT, LONG_FIELD, size);
    put_octal(block, MTIME_AT, LONG_FIELD, fields.mtime ? static_cast<std::uint64_t>(*fields.mtime) : 0);
    block[TYPEFLAG_AT] = fields.typeflag;
    std::memcpy(block.data() + MAGIC_AT, GNU_MAGIC.data(), GNU_MAGIC.size());

    // The sum of the header's bytes, unsigned, with the checksum field as blanks.
    std::fill_n(block.begin() + CHECKSUM_AT, SHORT_FIELD, ' ');
    std::uint32_t sum = 0;
    for (const char c : block) sum += static_cast<unsigned char>(c);
    put_octal(block, CHECKSUM_AT, SHORT_FIELD - 1, sum);  // 6 digits and a NUL; the blank stays
    return block;
}

std::expected<void, BoxedError> TarWriter::write(std::string_view bytes) {
    if (auto r = write_all(fd_, bytes); !r) return std::unexpected(BoxedError(r.error()));
    bytes_written_ += bytes.size();
    return {};
}

std::expected<void, BoxedError> TarWriter::add(std::string_view name, std::string_view data,
                                               const HeaderFields& fields) {
    if (finished_) return std::unexpected(BoxedError::message("tar archive already finished"));
    auto header = header_block(name, data.size(), fields);
    if (!header) return std::unexpected(header.error());
    if (auto r = write(std::string_view(header->data(), header->size())); !r) return r;
    if (auto r = write(data); !r) return r;
    static constexpr Block zeros{};
    const std::size_t tail = data.size() % BLOCK_BYTES;
    if (tail != 0) {
        if (auto r = write(std::string_view(zeros.data(), BLOCK_BYTES - tail)); !r) return r;
    }
    ++members_;
    return {};
}

std::expected<void, BoxedError> TarWriter::finish() {
    if (finished_) return std::unexpected(BoxedError::message("tar archive already finished"));
    static constexpr std::array<char, 2 * BLOCK_BYTES> zeros{};
    if (auto r = write(std::string_view(zeros.data(), zeros.size())); !r) return r;
    finished_ = true;
    return {};
}

}  // namespace support::tar
