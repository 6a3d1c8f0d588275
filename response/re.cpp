/*
 * Compiles RE2 expressions for scripts and matches text against them. An object holds a list of
 * compiled expressions, each with its memory charge; creating an object and adding to it share one
 * compile step that applies the size and nesting limits. The match test tries the expressions in
 * order, while the capture functions accept at most one. Compile failures and refused captures
 * come back as text in the second result. Compiling must happen while no object is in use, because
 * charging memory may run finalizers.
 */
#include "response/re.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "response/re_nesting.hpp"
#include "response/userdata.hpp"

namespace response::re {

namespace {

constexpr std::int64_t REGEX_MAX_MEM = std::int64_t{20} << 20;
// At 8 bytes an instruction this admits 1310720 instructions; one more makes 10485768 bytes and is
// refused.
constexpr std::size_t REGEX_SIZE_LIMIT = 10485760;
// Bytes of one instruction of the engine's program.
constexpr std::size_t REGEX_INSTRUCTION_BYTES = 8;
// The numbers in these two texts are written out and do not follow REGEX_SIZE_LIMIT or
// REGEX_NESTING_LIMIT, so they must be changed together.
constexpr std::string_view REGEX_SIZE_TEXT = "Compiled regex exceeds size limit of 10485760 bytes.";
constexpr std::string_view REGEX_NESTING_TEXT = "regex nested deeper than 250";
constexpr std::string_view REGEX_ONE_PATTERN_TEXT = "Regex captures are only reliable over one pattern";

// RE2 objects can be neither copied nor moved, so a pointer holds the engine and lets the vector
// grow.
struct RegexPattern {
    std::unique_ptr<re2::RE2> re;
    MemoryCharge charge;
};

// May be empty: `is_match` then gives false and the capture functions give an empty table.
struct LuaRegex {
    std::vector<RegexPattern> patterns;
};

const re2::RE2::Options& regex_options() {
    static const re2::RE2::Options options = [] {
        re2::RE2::Options o;
        o.set_encoding(re2::RE2::Options::EncodingUTF8);
        o.set_case_sensitive(true);
        // The first alternative that matches wins over a longer one: `a|ab` on "ab" matches "a".
        o.set_longest_match(false);
        // Errors reach the script as text, so the engine need not log them too.
        o.set_log_errors(false);
        o.set_max_mem(REGEX_MAX_MEM);
        return o;
    }();
    return options;
}

// Compiles `pattern` and charges it to the state (throws MemoryLimitReached),
// or gives the failure text.
std::expected<RegexPattern, std::string> regex_compile(lua_State* L, std::string_view pattern) {
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), regex_options());
    if (!re->ok()) {
        // The engine's own size refusal gets the same text as the limit below, so a script sees
        // one message for both.
        if (re->error_code() == re2::RE2::ErrorPatternTooLarge) return std::unexpected(std::string(REGEX_SIZE_TEXT));
        return std::unexpected(re->error());
    }
    // Runs after the engine has accepted the pattern, so a syntax error is reported first.
    if (regex_nesting_depth(pattern) > REGEX_NESTING_LIMIT) return std::unexpected(std::string(REGEX_NESTING_TEXT));
    // ProgramSize is -1 for a failed compile and would become huge in the cast; the ok() check
    // above rules that out.
    const std::size_t program = static_cast<std::size_t>(re->ProgramSize()) * REGEX_INSTRUCTION_BYTES;
    if (program > REGEX_SIZE_LIMIT) return std::unexpected(std::string(REGEX_SIZE_TEXT));
    // The reverse program is built lazily at about the forward one's size.
    const std::size_t bytes = sizeof(re2::RE2) + pattern.size() + 2 * program;
    // A 12-byte pattern of 100 instructions is charged sizeof(RE2) + 12 + 1600 bytes. If the
    // charge throws, the unique_ptr frees the expression.
    return RegexPattern{std::move(re), native_charge(L, bytes)};
}

// Declared ahead because the methods name the type, while its definition needs the table of those
// methods.
extern const UserdataType LUA_REGEX;

int regex_add(Call& call) {
    lua_State* L = call.state();
    { auto check = self<LuaRegex>(call, LUA_REGEX, Access::Shared); }
    // The block above rejects a wrong object before any compiling and gives up its use at once, so
    // none is held during the charge.
    const std::string pattern = call.text(2);
    // Compiled and charged before the object is taken: the charge may run
    // finalizers.
    auto compiled = regex_compile(L, pattern);
    if (compiled) {
        // Exclusive because push_back may reallocate the vector that readers walk through.
        auto regex = self<LuaRegex>(call, LUA_REGEX, Access::Exclusive);
        regex->patterns.push_back(std::move(*compiled));
    }
    lua_pushnil(L);
    if (compiled) {
        lua_pushnil(L);
    } else {
        push_text(L, compiled.error());
    }
    return 2;
}

// The byte length of the UTF-8 sequence led by `lead`, at least 1.
std::size_t regex_sequence_length(unsigned char lead) {
    // ASCII and continuation bytes give 1, 0xC3 gives 2, 0xE2 gives 3. A result of 0 would stall
    // the loop in `regex_captures`.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

int regex_captures(Call& call) {
    lua_State* L = call.state();
    auto regex = self<LuaRegex>(call, LUA_REGEX, Access::Shared);
    const std::string text = call.text(2);
    if (regex->patterns.size() > 1) return result_pair_error(L, REGEX_ONE_PATTERN_TEXT);
    lua_newtable(L);
    if (regex->patterns.empty()) return result_pair_ok(L);
    const re2::RE2& re = *regex->patterns.front().re;
    // One slot more than the groups, for the whole match at index 0: `(a)(b)` needs 3.
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    const re2::StringPiece subject(text.data(), text.size());
    lua_Integer n = 0;
    std::size_t at = 0;
    // The end of the text is a valid start, since an empty match can lie there: `a*` on "baa"
    // gives "", "aa" and "".
    while (at <= text.size()) {
        // The whole subject is passed with a start offset, so `^` and `\b` see the real text
        // before `at`.
        if (!re.Match(subject, at, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
            break;
        for (const re2::StringPiece& group : groups) {
            // Groups that took no part leave no gap in the flat list: `(a)|(b)` on "ab" gives
            // {"a", "a", "b", "b"}.
            if (group.data() == nullptr) continue;  // took no part
            lua_pushlstring(L, group.data(), group.size());
            lua_rawseti(L, -2, ++n);
        }
        const std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        if (!groups[0].empty()) {
            at = end;
        } else if (end < text.size()) {
            // After an empty match, on by one character.
            at = end + regex_sequence_length(static_cast<unsigned char>(text[end]));
        } else {
            break;
        }
    }
    return result_pair_ok(L);
}

int regex_captures_names(Call& call) {
    lua_State* L = call.state();
    auto regex = self<LuaRegex>(call, LUA_REGEX, Access::Shared);
    const std::string text = call.text(2);
    if (regex->patterns.size() > 1) return result_pair_error(L, REGEX_ONE_PATTERN_TEXT);
    lua_newtable(L);
    if (regex->patterns.empty()) return result_pair_ok(L);
    const re2::RE2& re = *regex->patterns.front().re;
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
        // Only the first match is looked for, and finding none is a success with an empty table.
        return result_pair_ok(L);
    }
    // Duplicate names map to their leftmost group.
    for (const auto& [name, index] : re.NamedCapturingGroups()) {
        push_text(L, name);
        const re2::StringPiece& group = groups[static_cast<std::size_t>(index)];
        // A named group that took no part appears as "", unlike in `regex_captures`, which leaves
        // it out.
        lua_pushlstring(L, group.data() == nullptr ? "" : group.data(), group.size());
        lua_rawset(L, -3);
    }
    return result_pair_ok(L);
}

int regex_is_match(Call& call) {
    lua_State* L = call.state();
    auto regex = self<LuaRegex>(call, LUA_REGEX, Access::Shared);
    const std::string text = call.text(2);
    const re2::StringPiece subject(text.data(), text.size());
    bool matched = false;
    for (const RegexPattern& pattern : regex->patterns) {
        // Asks for no groups, so the engine only has to decide whether there is a match.
        if (pattern.re->Match(subject, 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0)) {
            matched = true;
            break;
        }
    }
    lua_pushboolean(L, matched);
    return 1;
}

constexpr Method LUA_REGEX_METHODS[] = {
    {"add", api_function<regex_add>},
    {"captures", api_function<regex_captures>},
    {"captures_names", api_function<regex_captures_names>},
    {"is_match", api_function<regex_is_match>},
};

const UserdataType LUA_REGEX = userdata_type<LuaRegex>("LuaRegex", LUA_REGEX_METHODS);

int regex_new(Call& call) {
    lua_State* L = call.state();
    const auto pattern = call.optional_text(1);
    // Lua does not know this object until `push_object`, so finalizers run by the charge cannot
    // reach it.
    auto object = std::make_unique<LuaRegex>();
    if (pattern) {
        auto compiled = regex_compile(L, *pattern);
        if (!compiled) {
            lua_pushnil(L);
            push_text(L, compiled.error());
            return 2;
        }
        object->patterns.push_back(std::move(*compiled));
    }
    push_object(L, LUA_REGEX, std::move(object));
    return result_pair_ok(L);
}

}  // namespace

void re_group(Registrar& r) {
    auto t = r.new_table();
    t.function<&regex_new>("new");
    r.store("re", t);
}

}  // namespace response::re
