// The md5sums reader: the input is cut at NUL bytes into the list, a path and
// a digest; a line naming both must make the list match.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/package/deb.hpp"

ZORV_FUZZ_TARGET(md5sums)(const std::uint8_t* data, std::size_t size) {
    namespace detail = linux_survey::package_manager::detail;
    const auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    const std::string_view list = zorv::fuzz::piece(pieces, 0);
    const std::string_view relative = zorv::fuzz::piece(pieces, 1);
    const std::vector<std::string> hashes = {std::string(zorv::fuzz::piece(pieces, 2))};

    bool listed = false;
    for (const auto line : zorv::fuzz::split_at(list, '\n')) {
        if (auto parsed = detail::parse_md5sums_line(line)) {
            if (parsed->digest.empty() || parsed->path.empty()) std::abort();
            listed = listed || (parsed->path == relative && parsed->digest == hashes.front());
        }
    }
    const detail::Md5sumsList parsed(std::string{list});
    if (parsed.matches(relative, hashes) != listed) std::abort();
    return 0;
}
