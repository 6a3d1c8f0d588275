#pragma once
// The destination of `LuaWebClient:download_file`: a file that is replaced
// only once the whole body is in hand.
//
// `DownloadDestination::open` runs before any request. It stats the path as
// written, links followed: a directory is refused with "Is a directory (os
// error 21)", any other non-regular file (FIFO, socket, device) with "Not a
// regular file", "" with "No such file or directory (os error 2)", and a
// path ending in "/" with nothing there with "Is a directory (os error 21)".
// The target is the existing file the path leads to (a link is followed and
// stays), or the path itself (a dangling link: the file it names). It then
// makes the temporary file beside the target (the installer's atomic
// replace); a failure there is the file system's text. Where no temporary
// file can be made beside an existing file (a read-only or special
// directory), the file is opened to be written in place, truncated only when
// the body is written.
//
// After the fetch, `finish` writes the body, gives the file an existing
// target's mode and owner (as far as allowed; a new file gets 0666 less the
// umask), syncs it and renames it over the target; a rename refused because
// the target is a mount point writes it in place. `fetch_failed` leaves an
// existing file untouched and, where there was none, an empty file. Any
// failure removes the temporary file.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platforms/linux/install/files.hpp"
#include "support/io_error.hpp"

namespace response::web {

class DownloadDestination {
public:
    [[nodiscard]] static std::expected<DownloadDestination, support::IoError> open(const std::string& path);

    // Whether a file was at the target when the destination was opened.
    bool existed() const { return existed_; }
    // Whether it is written in place (no temporary file).
    bool in_place() const { return replacement_.in_place(); }

    // Puts `body` in place.
    [[nodiscard]] std::expected<void, support::IoError> finish(std::string_view body);
    // The fetch failed: an existing file stays as it is; where there was none,
    // an empty file is left.
    void fetch_failed();

private:
    DownloadDestination(linux_survey::install::UniqueFd dir, linux_survey::install::FileReplacement replacement,
                        bool existed)
        : dir_(std::move(dir)), replacement_(std::move(replacement)), existed_(existed) {}

    // Declared first: the replacement's clean-up uses the directory.
    linux_survey::install::UniqueFd dir_;
    linux_survey::install::FileReplacement replacement_;
    bool existed_;
};

}  // namespace response::web
