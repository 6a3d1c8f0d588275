#pragma once
// Listing filters: the option texts of a `zorv.fs.ls` / `ls_stream` filter
// table ("files", "recurse=2", "size>10mb", "modified>2021-06-01 08:00"),
// the match rule and the descent rule.
//
// Nothing here raises or logs: an option that cannot be understood is
// skipped and the others still apply. The empty list matches every entry and
// never descends.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <lua.hpp>

#include "support/time.hpp"

namespace re2 {
class RE2;
}

namespace response {
class MemoryCharge;
}

namespace response::fs {

struct LuaFile;

// One parsed option; the variant's index is its tag (0-9).
struct FsFilter {
    struct SizeGreater {
        std::uint64_t bound;
    };
    struct SizeLess {
        std::uint64_t bound;
    };
    struct SizeEqual {
        std::uint64_t bound;
    };
    struct Files {};
    struct Dirs {};
    // Absent depth: unlimited.
    struct Recurse {
        std::optional<std::uint64_t> depth;
    };
    struct CreatedBefore {
        support::UtcTime time;
    };
    struct CreatedAfter {
        support::UtcTime time;
    };
    struct ModifiedBefore {
        support::UtcTime time;
    };
    struct ModifiedAfter {
        support::UtcTime time;
    };
    using Value = std::variant<SizeGreater, SizeLess, SizeEqual, Files, Dirs, Recurse, CreatedBefore, CreatedAfter,
                               ModifiedBefore, ModifiedAfter>;

    Value value;

    std::size_t tag() const { return value.index(); }

    // The value at `index` of `L`: only a Lua string holding valid UTF-8 can
    // be an option. `now` gives the current time for a time-only bound (read
    // only when one needs it).
    static std::optional<FsFilter> from_value(lua_State* L, int index, const std::function<support::UtcTime()>& now);
    // One option text (already known to be a valid UTF-8 string).
    static std::optional<FsFilter> from_text(std::string_view text, const std::function<support::UtcTime()>& now);
};

using FsFilters = std::vector<FsFilter>;

// Number text with an optional "kb", "mb" or "gb" unit (any case) to bytes;
// past 2^64-1 the product saturates. Fails with the number reader's message.
[[nodiscard]] std::expected<std::uint64_t, std::string_view> parse_size(std::string_view text);

// "2021-06-01", "08:30:15", "08:30", or a date and a time in either order,
// separated by white space, as UTC. A time alone falls on the UTC date of
// `now()`. Nothing for anything else, an impossible date or time, or a
// second date or time.
[[nodiscard]] std::optional<support::UtcTime> parse_filter_time(std::string_view text,
                                                                const std::function<support::UtcTime()>& now);

// The patterns a time token must match, compiled once.
const re2::RE2& DATE_PATTERN();
const re2::RE2& TIME_PATTERN();
const re2::RE2& SHORT_TIME_PATTERN();

// The filter table at `index` (any table; keys ignored, raw traversal) as a
// list in traversal order, each kept filter charged to `charge` (which the
// caller keeps as long as the list). The clock is read at most once, for the
// first time-only bound.
FsFilters read_filters(lua_State* L, int index, MemoryCharge& charge);

// Whether `file` passes every filter of `filters`.
bool file_matches(const LuaFile& file, std::span<const FsFilter> filters);
// Whether a walk may go one level below the level `filters` belongs to: the
// first Recurse decides (none, or depth 0: no).
bool may_descend(std::span<const FsFilter> filters);
// The list one level down: every Recurse depth lowered by one (0 stays 0).
FsFilters child_filters(std::span<const FsFilter> filters);

}  // namespace response::fs
