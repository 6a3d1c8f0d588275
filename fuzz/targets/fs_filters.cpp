// Listing filter option texts: each line of the input through the option
// reader (as a Lua string value), the size reader and the time reader.
#include <cstdlib>

#include <lua.hpp>

#include "fuzz/fuzz_target.hpp"
#include "response/fs_filters.hpp"
#include "support/text.hpp"

namespace {

// 2022-01-03T17:55:10Z: the day a time-only bound falls on.
support::UtcTime fs_fuzz_now() { return support::UtcTime::from_unix(1'641'232'510); }

lua_State* fs_fuzz_state() {
    static lua_State* L = luaL_newstate();
    return L;
}

}  // namespace

ZORV_FUZZ_TARGET(fs_filters)(const std::uint8_t* data, std::size_t size) {
    using response::fs::FsFilter;
    lua_State* L = fs_fuzz_state();
    for (std::string_view line : zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\n')) {
        lua_pushlstring(L, line.data(), line.size());
        const auto from_value = FsFilter::from_value(L, -1, fs_fuzz_now);
        lua_pop(L, 1);
        // A Lua value is read exactly as its text, and only when it is UTF-8.
        const bool utf8 = support::is_valid_utf8(line);
        const auto from_text = utf8 ? FsFilter::from_text(line, fs_fuzz_now) : std::nullopt;
        if (from_value.has_value() != from_text.has_value()) std::abort();
        if (from_value && from_value->tag() != from_text->tag()) std::abort();
        if (from_value && from_value->tag() > 9) std::abort();

        (void)response::fs::parse_size(line);
        // Every time read lies in the four-digit years.
        if (auto t = response::fs::parse_filter_time(line, fs_fuzz_now)) {
            if (t->seconds < -62'167'219'200 || t->seconds > 253'402'300'799 || t->nanos != 0) std::abort();
        }
    }
    return 0;
}
