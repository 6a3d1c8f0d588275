#pragma once
// A tar archive writer in the GNU layout, for archives written once, front to
// back, into a file descriptor or any byte sink.
//
// Each member is a 512-byte header and its data padded with NUL bytes to a
// multiple of 512; the archive ends with two zero blocks and no padding to a
// record size. A header sets only what the member gives: the name (NUL-padded,
// at most 100 bytes), the size (11 octal digits and a NUL), the modification
// time ("00000000000" and a NUL unless given), the checksum (6 octal digits, a
// NUL and a space, summed with the checksum field taken as blanks) and the
// magic "ustar " followed by " \0". Mode, uid and gid are all NUL unless given
// (then 7 octal digits and a NUL), the type byte is NUL unless given, and
// every other byte is NUL.
//
// With `gnu_forms`, what that plain header cannot hold is written as GNU tar
// writes it: a number that does not fit its octal field, or is negative, in
// GNU base-256 (the field's first byte has its high bit set, then the value
// big-endian in two's complement); a name over 100 bytes as a "././@LongLink"
// member of type 'L' holding the name and a NUL, before the member's own
// header, which keeps the first 100 bytes. Devices carry devmajor and
// devminor. User and group names stay empty.
//
// Typical use:
//   support::tar::TarWriter writer(fd);
//   if (auto r = writer.add("manifest.json.gz", bytes); !r) return r;
//   if (auto r = writer.finish(); !r) return r;
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "support/error.hpp"

namespace support::tar {

inline constexpr std::size_t BLOCK_BYTES = 512;
// The longest member name a header holds.
inline constexpr std::size_t MAX_NAME_LENGTH = 100;
// The largest member size: 11 octal digits.
inline constexpr std::uint64_t MAX_MEMBER_SIZE = 077777777777ull;

// Header fields a member may set; absent mode/uid/gid are all-NUL fields,
// absent mtime is "00000000000\0".
struct HeaderFields {
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::int64_t> mtime;
    char typeflag = '\0';
    // Device numbers (types '3' and '4'); absent: all-NUL fields.
    std::optional<std::uint32_t> devmajor;
    std::optional<std::uint32_t> devminor;
    // The GNU forms above instead of refusing long names and large numbers.
    bool gnu_forms = false;
};

// The name of the member that carries a long name.
inline constexpr std::string_view LONG_NAME_MEMBER = "././@LongLink";

// The header of one member. Fails when the name is empty, longer than 100
// bytes or holds a NUL byte, or when a number does not fit its field (size and
// mtime: 11 octal digits, mtime not negative; mode, uid, gid, devmajor,
// devminor: 7 octal digits) unless `gnu_forms` writes it in base-256.
[[nodiscard]] std::expected<std::array<char, BLOCK_BYTES>, BoxedError> header_block(std::string_view name,
                                                                                    std::uint64_t size,
                                                                                    const HeaderFields& fields = {});

// Writes members into `fd` (with `support::write_all`; never closes it) or
// into a sink. A failed write is the boxed `support::IoError`, or the sink's
// own error; what was written stays.
class TarWriter {
public:
    using Sink = std::function<std::expected<void, BoxedError>(std::string_view)>;

    explicit TarWriter(int fd);
    explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}

    // Header, data and padding of one member. A bad name or size fails before
    // anything is written.
    [[nodiscard]] std::expected<void, BoxedError> add(std::string_view name, std::string_view data,
                                                      const HeaderFields& fields = {});

    // A member whose data is streamed: `begin` writes the header(s) for
    // `size` bytes, `write_data` at most the bytes still due, `end` the
    // padding. Data that falls short is made up with NUL bytes at `end`,
    // which returns how many it added.
    [[nodiscard]] std::expected<void, BoxedError> begin(std::string_view name, std::uint64_t size,
                                                        const HeaderFields& fields = {});
    [[nodiscard]] std::expected<void, BoxedError> write_data(std::string_view bytes);
    [[nodiscard]] std::expected<std::uint64_t, BoxedError> end();
    // Data bytes the open member still expects.
    std::uint64_t remaining() const { return remaining_; }

    // The two closing zero blocks. Nothing can be added afterwards.
    [[nodiscard]] std::expected<void, BoxedError> finish();

    // Bytes written so far (headers, data, padding, closing blocks).
    std::uint64_t bytes_written() const { return bytes_written_; }
    // Members added so far.
    std::size_t members() const { return members_; }

private:
    [[nodiscard]] std::expected<void, BoxedError> write(std::string_view bytes);
    [[nodiscard]] std::expected<void, BoxedError> write_zeros(std::uint64_t count);

    Sink sink_;
    std::uint64_t bytes_written_ = 0;
    std::size_t members_ = 0;
    bool finished_ = false;
    bool open_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t remaining_ = 0;
};

}  // namespace support::tar
