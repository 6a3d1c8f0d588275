/*
 * Turns a script's table of option strings into typed filters, and tests files against them. Text
 * that is no known option yields no filter and is dropped without an error. A file must pass every
 * filter in the list; recurse passes every file and steers the walk instead, with may_descend
 * telling whether to go down and child_filters making the list for the level below. The clock
 * comes in as a function, so it is read only when a time has no date.
 */
#include "response/fs_filters.hpp"

#include <limits>
#include <string>
#include <type_traits>

#include <re2/re2.h>

#include "agent_types/options.hpp"
#include "response/dir_walk.hpp"
#include "response/lua_state.hpp"
#include "support/time.hpp"
#include "support/text.hpp"

namespace response::fs {

namespace {

// `text` with every occurrence of `part` removed in one left-to-right pass.
std::string fs_remove_all(std::string_view text, std::string_view part) {
    // The part must not be empty, or the search would stay at one place for ever. Text joined by a
    // removal is not searched again: taking "kb" out of "kkbb" leaves "kb".
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (std::size_t found = text.find(part); found != std::string_view::npos; found = text.find(part, at)) {
        out.append(text.substr(at, found - at));
        at = found + part.size();
    }
    out.append(text.substr(at));
    return out;
}

// The value of the two ASCII digits at `at` (the patterns guarantee digits).
unsigned fs_two_digits(std::string_view text, std::size_t at) {
    return static_cast<unsigned>(text[at] - '0') * 10 + static_cast<unsigned>(text[at + 1] - '0');
}

constexpr std::int64_t SECONDS_PER_DAY = 86'400;

}  // namespace

const re2::RE2& DATE_PATTERN() {
    // Checks the form only: "2024-13-45" matches here and parse_filter_time turns it down. The
    // anchors make a partial match cover the whole token, and RE2's \d takes ASCII digits alone,
    // which fs_two_digits relies on.
    static const re2::RE2 pattern(R"(^\d{4}-\d{2}-\d{2}$)");
    return pattern;
}

const re2::RE2& TIME_PATTERN() {
    static const re2::RE2 pattern(R"(^\d{2}:\d{2}:\d{2}$)");
    return pattern;
}

const re2::RE2& SHORT_TIME_PATTERN() {
    static const re2::RE2 pattern(R"(^\d{2}:\d{2}$)");
    return pattern;
}

std::expected<std::uint64_t, std::string_view> parse_size(std::string_view text) {
    // Lowered first so that "10KB" reads like "10kb": the unit goes, 10 is parsed and 10 * 1024 =
    // 10240 comes back.
    std::string lower = support::to_lower(text);
    std::uint64_t factor = 1;
    static constexpr std::pair<std::string_view, std::uint64_t> UNITS[] = {
        {"kb", 1024}, {"mb", 1024 * 1024}, {"gb", 1024 * 1024 * 1024}};
    for (const auto& [unit, unit_factor] : UNITS) {
        if (lower.ends_with(unit)) {
            lower = fs_remove_all(lower, unit);
            factor = unit_factor;
            break;
        }
    }
    auto number = agent_types::options::parse_u64(lower);
    if (!number) return std::unexpected(number.error());
    // The test below divides because the product itself could wrap, and it skips 0 as a divisor.
    // For kb, 2^54 gives MAX / 2^54 = 1023, below 1024, so the result is MAX.
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    // Saturates: a bound past the range keeps everything a smaller one would.
    if (*number != 0 && factor > MAX / *number) return MAX;
    return *number * factor;
}

std::optional<support::UtcTime> parse_filter_time(std::string_view text,
                                                  const std::function<support::UtcTime()>& now) {
    // Date and time may come in either order, each at most once; a second one of either kind voids
    // the whole text.
    std::optional<std::int64_t> day;
    std::optional<std::int64_t> second_of_day;
    for (std::string_view token : support::split_whitespace(support::trim(text))) {
        const re2::StringPiece piece(token.data(), token.size());
        if (re2::RE2::PartialMatch(piece, DATE_PATTERN())) {
            if (day) return std::nullopt;
            const std::int64_t year = (token[0] - '0') * 1000 + (token[1] - '0') * 100 + fs_two_digits(token, 2);
            const unsigned month = fs_two_digits(token, 5);
            const unsigned d = fs_two_digits(token, 8);
            // The month is checked first, so days_in_month gets only 1 to 12. "2023-02-29" fails
            // on the day.
            if (month < 1 || month > 12 || d < 1 || d > support::days_in_month(year, month)) return std::nullopt;
            day = support::days_from_civil(year, month, d);
        } else if (re2::RE2::PartialMatch(piece, TIME_PATTERN()) ||
                   re2::RE2::PartialMatch(piece, SHORT_TIME_PATTERN())) {
            if (second_of_day) return std::nullopt;
            const unsigned hours = fs_two_digits(token, 0);
            const unsigned minutes = fs_two_digits(token, 3);
            const unsigned seconds = token.size() == 8 ? fs_two_digits(token, 6) : 0;
            if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
            second_of_day = hours * 3600 + minutes * 60 + seconds;
        } else {
            return std::nullopt;
        }
    }
    if (!day && !second_of_day) return std::nullopt;
    if (!day) {
        const std::int64_t s = now().seconds;
        // Division rounds towards zero, so a time before 1970 needs one day less unless it falls
        // on midnight: -1 gives 0 - 1 = -1, and -86400 gives -1 - 0 = -1.
        day = s / SECONDS_PER_DAY - (s % SECONDS_PER_DAY < 0 ? 1 : 0);
    }
    // A missing time means midnight UTC. "1970-01-02 01:30" is day 1 and second 5400, thus 86400 +
    // 5400 = 91800.
    return support::UtcTime::from_unix(*day * SECONDS_PER_DAY + second_of_day.value_or(0));
}

std::optional<FsFilter> FsFilter::from_text(std::string_view s, const std::function<support::UtcTime()>& now) {
    if (s == "files") return FsFilter{Files{}};
    if (s == "dirs") return FsFilter{Dirs{}};
    // Must come before the wider "recurse" test, which would match this text too and lose the
    // depth.
    if (s.starts_with("recurse=")) {
        // The depth is read like a size, and one that cannot be read means no limit rather than no
        // filter.
        const auto depth = parse_size(fs_remove_all(s, "recurse="));
        return FsFilter{Recurse{depth ? std::optional<std::uint64_t>(*depth) : std::nullopt}};
    }
    // Any other "recurse..." text, and "recursive", descends without limit.
    if (s.starts_with("recurse") || s.starts_with("recursive")) return FsFilter{Recurse{}};

    const auto size_bound = [&](std::string_view prefix) { return parse_size(fs_remove_all(s, prefix)); };
    if (s.starts_with("size=")) {
        if (auto n = size_bound("size=")) return FsFilter{SizeEqual{*n}};
        return std::nullopt;
    }
    if (s.starts_with("size<")) {
        if (auto n = size_bound("size<")) return FsFilter{SizeLess{*n}};
        return std::nullopt;
    }
    if (s.starts_with("size>")) {
        if (auto n = size_bound("size>")) return FsFilter{SizeGreater{*n}};
        return std::nullopt;
    }

    // A bound without a date, such as "modified>12:30", means that time today in UTC.
    const auto time_bound = [&](std::string_view prefix) { return parse_filter_time(fs_remove_all(s, prefix), now); };
    if (s.starts_with("created>")) {
        if (auto t = time_bound("created>")) return FsFilter{CreatedAfter{*t}};
        return std::nullopt;
    }
    if (s.starts_with("created<")) {
        if (auto t = time_bound("created<")) return FsFilter{CreatedBefore{*t}};
        return std::nullopt;
    }
    if (s.starts_with("modified>")) {
        if (auto t = time_bound("modified>")) return FsFilter{ModifiedAfter{*t}};
        return std::nullopt;
    }
    if (s.starts_with("modified<")) {
        if (auto t = time_bound("modified<")) return FsFilter{ModifiedBefore{*t}};
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FsFilter> FsFilter::from_value(lua_State* L, int index, const std::function<support::UtcTime()>& now) {
    // By type: a number is not an option text.
    if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
    std::size_t size = 0;
    const char* data = lua_tolstring(L, index, &size);
    const std::string_view text(data, size);
    if (!support::is_valid_utf8(text)) return std::nullopt;
    return from_text(text, now);
}

FsFilters read_filters(lua_State* L, int index, MemoryCharge& charge) {
    // Made absolute because the key and value pushed below would shift a relative index.
    index = lua_absindex(L, index);
    // The clock is read once per table, and only when a time-only bound needs it.
    std::optional<support::UtcTime> today;
    // The time-only bounds of one table share this reading, so they agree on the day even across
    // midnight.
    const std::function<support::UtcTime()> now = [&today] {
        if (!today) today = support::UtcTime::now();
        return *today;
    };
    FsFilters filters;
    std::size_t seen = 0;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (++seen % 1000 == 0) check_stop(L);
        if (auto filter = FsFilter::from_value(L, -1, now)) {
            charge.add(sizeof(FsFilter));
            filters.push_back(*filter);
        }
        lua_pop(L, 1);
    }
    return filters;
}

bool file_matches(const LuaFile& file, std::span<const FsFilter> filters) {
    for (const FsFilter& filter : filters) {
        // Only the branch for the filter's own type is compiled in. A new filter type needs its
        // own branch, or the lambda would end without returning a value.
        const bool passes = std::visit(
            [&file](const auto& f) -> bool {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, FsFilter::SizeGreater>) return file.size > f.bound;
                if constexpr (std::is_same_v<F, FsFilter::SizeLess>) return file.size < f.bound;
                if constexpr (std::is_same_v<F, FsFilter::SizeEqual>) return file.size == f.bound;
                if constexpr (std::is_same_v<F, FsFilter::Files>) return file.is_file();
                if constexpr (std::is_same_v<F, FsFilter::Dirs>) return file.is_dir;
                if constexpr (std::is_same_v<F, FsFilter::Recurse>) return true;
                // No creation time is ever known.
                if constexpr (std::is_same_v<F, FsFilter::CreatedBefore> || std::is_same_v<F, FsFilter::CreatedAfter>)
                    return false;
                // A file without a known modification time fails this bound and the next alike.
                if constexpr (std::is_same_v<F, FsFilter::ModifiedBefore>)
                    return file.modified.has_value() && *file.modified < f.time;
                if constexpr (std::is_same_v<F, FsFilter::ModifiedAfter>)
                    return file.modified.has_value() && *file.modified > f.time;
            },
            filter.value);
        if (!passes) return false;
    }
    return true;
}

bool may_descend(std::span<const FsFilter> filters) {
    for (const FsFilter& filter : filters) {
        // The first recurse filter in the list decides, and read_filters builds the list in
        // lua_next order, which Lua leaves unspecified.
        if (const auto* recurse = std::get_if<FsFilter::Recurse>(&filter.value)) {
            return !recurse->depth.has_value() || *recurse->depth != 0;
        }
    }
    return false;
}

FsFilters child_filters(std::span<const FsFilter> filters) {
    FsFilters out(filters.begin(), filters.end());
    for (FsFilter& filter : out) {
        if (auto* recurse = std::get_if<FsFilter::Recurse>(&filter.value); recurse && recurse->depth) {
            // The guard keeps 0 from wrapping to the largest value, which would lift the limit.
            // From "recurse=2", successive levels get 2, 1 and 0, and may_descend refuses at 0.
            if (*recurse->depth != 0) --*recurse->depth;
        }
    }
    return out;
}

}  // namespace response::fs
