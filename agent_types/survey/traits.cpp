/*
 * Reduces optional texts, paths, numbers and times to plain strings. The functions share no state;
 * bytes that are not UTF-8 are treated like an absent path, and the clock is read just for an
 * absent time.
 */
#include "agent_types/survey/traits.hpp"

#include "support/text.hpp"

namespace agent_types::survey {

std::string strip_zero_groups(std::string_view text) {
    static constexpr std::string_view group = "0000";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(group, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        // Going on behind the match makes matches never overlap: nine zeros hit at 0 and 4, pos
        // ends at 8 and the tail is one "0".
        pos = hit + group.size();
    }
    // When the text ends in a group, pos equals its size; substr allows that and gives an empty
    // tail.
    out.append(text.substr(pos));
    return out;
}

namespace traits {

std::optional<std::string> opt_str_to_string(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string(); }

std::string path_text_or_empty(const std::optional<std::filesystem::path>& path) {
    if (!path || !support::is_valid_utf8(path->native())) return {};
    return path->native();
}

std::string path_text_or_empty(const std::optional<std::string>& path_bytes) {
    if (!path_bytes || !support::is_valid_utf8(*path_bytes)) return {};
    return *path_bytes;
}

std::optional<std::string> file_name_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    std::optional<std::string> last;
    for (const std::filesystem::path& component : path->relative_path()) {
        // A trailing separator yields an empty component, so "/usr/lib/" still gives "lib".
        if (component.empty() || component == ".") continue;
        last = component.native();
    }
    // The checks see just the last component: "a/../b" gives "b", and bad bytes in a parent
    // directory do not matter.
    if (!last || *last == ".." || !support::is_valid_utf8(*last)) return std::nullopt;
    return last;
}

std::string number_text(std::uint32_t number) { return std::to_string(number); }

std::string time_text_or_now(const std::optional<support::UtcTime>& time) {
    return support::format_utc_text(time ? *time : support::UtcTime::now());
}

}  // namespace traits
}  // namespace agent_types::survey
