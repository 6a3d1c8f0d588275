/*
 * Moves a local file to a remote writer with two nested loops: the outer one fills the buffer with
 * one read, the inner one drains that chunk in as many writes as it takes. `sent` grows only by
 * counts that passed the range check, and it gives both the bytes still owed and the result.
 */
#include "response/recovery/ssh/ssh_copy.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "support/log.hpp"

namespace response::recovery::ssh {

std::expected<std::uint64_t, CopyFailure> copy_to_remote(support::HostFile& file, RemoteWriter& writer,
                                                         std::span<char> buffer, const CopyOptions& options) {
    std::uint64_t sent = 0;
    for (;;) {
        std::size_t want = buffer.size();
        if (options.exact_size) {
            // Cannot wrap, since no read asks for more than is left. With a size of 5 and a 4-byte
            // buffer the reads ask for 4, then 1, and the loop ends without probing for end of
            // file.
            const std::uint64_t left = *options.exact_size - sent;
            if (left == 0) break;
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, left));
        }
        auto got = file.read_some(buffer.first(want));
        if (!got) return std::unexpected(CopyFailure{CopyFailure::Kind::Read, got.error().display()});
        if (*got == 0) {
            if (!options.exact_size) break;
            return std::unexpected(
                CopyFailure{CopyFailure::Kind::Shrank,
                            fmt::format("local file shrank during upload: sent {} of {} bytes", sent,
                                        *options.exact_size)});
        }
        std::span<const char> rest(buffer.data(), *got);
        while (!rest.empty()) {
            if (options.stop && options.stop()) {
                return std::unexpected(CopyFailure{CopyFailure::Kind::Stopped, "interrupted"});
            }
            auto wrote = writer.write(rest);
            if (!wrote) {
                return std::unexpected(
                    CopyFailure{CopyFailure::Kind::Write, std::move(wrote.error().text), wrote.error().code});
            }
            // Zero would repeat this loop forever, and a count above the chunk would put `subspan`
            // out of range.
            if (*wrote == 0 || *wrote > rest.size()) {
                std::string text = fmt::format("{} transfer wrote the wrong number of bytes ({} vs {})",
                                               protocol_text(options.protocol), rest.size(), *wrote);
                support::log::warn(LOG_TARGET, "{}", text);
                return std::unexpected(CopyFailure{CopyFailure::Kind::WrongCount, std::move(text)});
            }
            rest = rest.subspan(*wrote);
            sent += *wrote;
        }
    }
    return sent;
}

}  // namespace response::recovery::ssh
