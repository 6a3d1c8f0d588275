/*
 * Decides whether a package name or version can stand as a single file name component.
 */
#include "platforms/linux/package/checks.hpp"

#include "support/text.hpp"

namespace linux_survey::package_manager::detail {

bool is_safe_file_name_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    // The explicit length 2 keeps the NUL in the set; a plain literal would end before it.
    if (part.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) return false;
    if (!support::is_valid_utf8(part)) return false;
    for (std::size_t pos = 0; pos < part.size();) {
        if (support::is_unicode_whitespace(support::next_code_point(part, pos))) return false;
    }
    return true;
}

}  // namespace linux_survey::package_manager::detail
