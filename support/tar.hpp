#pragma once
// A tar archive writer in the GNU layout, for archives written once, front to
// back, into a file descriptor.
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
// Typical use:
//   support::tar::TarWriter writer(fd);
//   if (auto r = writer.add("manifest.json.gz", bytes); !r) return r;
//   if (auto r = writer.finish(); !r) return r;
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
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
};

// The header of one member. Fails when the name is empty, longer than 100
// bytes or holds a NUL byte, or when a number does not fit its field (size and
// mtime: 11 octal digits, mtime not negative; mode, uid, gid: 7 octal digits).
[[nodiscard]] std::expected<std::array<char, BLOCK_BYTES>, BoxedError> header_block(std::string_view name,
                                                                                    std::uint64_t size,
                                                                                    const HeaderFields& fields = {});

// Writes members into `fd` (with `support::write_all`); never closes it. A
// failed write is the boxed `support::IoError`; what was written stays.
class TarWriter {
public:
    explicit TarWriter(int fd) : fd_(fd) {}

    // Header, data and padding of one member. A bad name or size fails before
    // anything is written.
    [[nodiscard]] std::expected<void, BoxedError> add(std::string_view name, std::string_view data,
                                                      const HeaderFields& fields = {});
    // The two closing zero blocks. Nothing can be added afterwards.
    [[nodiscard]] std::expected<void, BoxedError> finish();

    // Bytes written so far (headers, data, padding, closing blocks).
    std::uint64_t bytes_written() const { return bytes_written_; }
    // Members added so far.
    std::size_t members() const { return members_; }

private:
    [[nodiscard]] std::expected<void, BoxedError> write(std::string_view bytes);

    int fd_;
    std::uint64_t bytes_written_ = 0;
    std::size_t members_ = 0;
    bool finished_ = false;
};

}  // namespace support::tar
