// zorv.split, zorv.splitn, zorv.rsplit, zorv.rsplitn.
//
// Every argument is read as text first, extras included; then the usage
// check; then the count of the n forms, read as an unsigned 32-bit decimal
// (an optional "+" and digits) with the number reader's own error texts.
// Parts go into the result table as they are found, so nothing but the
// result grows with the text. The r forms find separators scanning from the
// end, which is not the same as reversing split's parts: rsplit("aaa", "aa")
// gives "", "a" where split gives "a", "".
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_types/options.hpp"
#include "response/extra_functions.hpp"
#include "support/text.hpp"

namespace response::extra {

namespace {

constexpr std::uint64_t SPLIT_UNLIMITED = std::numeric_limits<std::uint64_t>::max();
// How many parts are made between two looks at the run's stop.
constexpr lua_Integer SPLIT_STOP_EVERY = 4096;

// The result table, on top of the stack, filled in order.
class PartTable {
public:
    explicit PartTable(lua_State* L) : L_(L) {
        luaL_checkstack(L, 3, "splitting a text");
        lua_createtable(L, 0, 0);
        index_ = lua_gettop(L);
    }
    void add(std::string_view part) {
        lua_pushlstring(L_, part.data(), part.size());
        lua_rawseti(L_, index_, ++count_);
        if (count_ % SPLIT_STOP_EVERY == 0) check_stop(L_);
    }

private:
    lua_State* L_;
    int index_ = 0;
    lua_Integer count_ = 0;
};

// The occurrences of a non-empty separator that do not overlap, found from
// the start (`Forward`) or from the end (`Backward`), in time linear in the
// text (Knuth-Morris-Pratt over the text and separator read in the search's
// direction), so no text and separator make a split quadratic. Its table of
// one entry per separator byte is charged to the state.
class SeparatorSearch {
public:
    enum class Direction { Forward, Backward };

    SeparatorSearch(lua_State* L, std::string_view text, std::string_view separator, Direction direction)
        : text_(text), separator_(separator), backward_(direction == Direction::Backward) {
        // A separator longer than the text never occurs: no table is needed.
        if (separator.size() > text.size()) {
            read_ = text.size();
            return;
        }
        charge_ = MemoryCharge(L, separator.size() * sizeof(std::size_t));
        border_.resize(separator.size());
        // border_[i]: the longest proper border of the separator's first i + 1 bytes (search order).
        std::size_t k = 0;
        for (std::size_t i = 1; i < separator.size(); ++i) {
            while (k > 0 && sep(i) != sep(k)) k = border_[k - 1];
            if (sep(i) == sep(k)) ++k;
            border_[i] = k;
        }
    }

    // The offset (from the text's start) of the next occurrence in search
    // order, or nothing when there is none.
    std::optional<std::size_t> next() {
        const std::size_t m = separator_.size();
        std::size_t matched = 0;
        while (read_ < text_.size()) {
            const char c = txt(read_++);
            while (matched > 0 && c != sep(matched)) matched = border_[matched - 1];
            if (c == sep(matched)) ++matched;
            if (matched == m) {
                // `read_` bytes are behind us in search order; the match is the last m of them.
                return backward_ ? text_.size() - read_ : read_ - m;
            }
        }
        return std::nullopt;
    }

private:
    char sep(std::size_t i) const { return backward_ ? separator_[separator_.size() - 1 - i] : separator_[i]; }
    char txt(std::size_t i) const { return backward_ ? text_[text_.size() - 1 - i] : text_[i]; }

    std::string_view text_;
    std::string_view separator_;
    bool backward_;
    MemoryCharge charge_;
    std::vector<std::size_t> border_;
    std::size_t read_ = 0;  // bytes consumed, in search order
};

// The offset of the code point before `pos` in valid UTF-8.
std::size_t previous_boundary(std::string_view text, std::size_t pos) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

// Cuts at most `limit` - 1 times, scanning from the start; the last part is
// the rest of the text. An empty separator occurs at every code point
// boundary, the start and the end included.
void split_forward(lua_State* L, std::string_view text, std::string_view separator, std::uint64_t limit) {
    PartTable parts(L);
    if (limit == 0) return;
    std::size_t start = 0;
    std::uint64_t cuts = 0;
    if (separator.empty()) {
        for (std::size_t at = 0; cuts + 1 < limit; ++cuts) {
            parts.add(text.substr(start, at - start));
            start = at;
            if (at == text.size()) break;
            (void)support::next_code_point(text, at);
        }
    } else {
        SeparatorSearch search(L, text, separator, SeparatorSearch::Direction::Forward);
        for (; cuts + 1 < limit; ++cuts) {
            const auto at = search.next();
            if (!at) break;
            parts.add(text.substr(start, *at - start));
            start = *at + separator.size();
        }
    }
    parts.add(text.substr(start));
}

// The same from the end: parts listed from the last to the first, the last
// one being the rest from the start.
void split_backward(lua_State* L, std::string_view text, std::string_view separator, std::uint64_t limit) {
    PartTable parts(L);
    if (limit == 0) return;
    std::size_t end = text.size();
    std::uint64_t cuts = 0;
    if (separator.empty()) {
        for (std::size_t at = text.size(); cuts + 1 < limit; ++cuts) {
            parts.add(text.substr(at, end - at));
            end = at;
            if (at == 0) break;
            at = previous_boundary(text, at);
        }
    } else {
        SeparatorSearch search(L, text, separator, SeparatorSearch::Direction::Backward);
        for (; cuts + 1 < limit; ++cuts) {
            const auto at = search.next();
            if (!at) break;
            parts.add(text.substr(*at + separator.size(), end - *at - separator.size()));
            end = *at;
        }
    }
    parts.add(text.substr(0, end));
}

// Runs of Unicode White_Space cut the text; no empty parts.
void split_whitespace(lua_State* L, std::string_view text) {
    PartTable parts(L);
    constexpr std::size_t none = std::string_view::npos;
    std::size_t word = none;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (support::is_unicode_whitespace(support::next_code_point(text, pos))) {
            if (word != none) parts.add(text.substr(word, at - word));
            word = none;
        } else if (word == none) {
            word = at;
        }
    }
    if (word != none) parts.add(text.substr(word));
}

// Reads every argument as text (each a conversion error when it fails) and
// keeps the first three.
struct SplitArguments {
    int count = 0;
    std::string_view first[3];
};

SplitArguments split_arguments(Call& call) {
    SplitArguments a;
    a.count = call.count();
    for (int i = 1; i <= a.count; ++i) {
        const std::string_view text = text_argument(call, i);
        if (i <= 3) a.first[i - 1] = text;
    }
    return a;
}

std::uint64_t split_count(std::string_view text) {
    const auto n = agent_types::options::parse_u32(text);
    if (!n) throw ApiError::runtime(n.error());
    return *n;
}

}  // namespace

int split(Call& call) {
    const SplitArguments a = split_arguments(call);
    if (a.count == 0) throw ApiError::runtime("Expected zorv.split(string, string)");
    if (a.count == 1) {
        split_whitespace(call.state(), a.first[0]);
    } else {
        split_forward(call.state(), a.first[0], a.first[1], SPLIT_UNLIMITED);
    }
    return 1;
}

int rsplit(Call& call) {
    const SplitArguments a = split_arguments(call);
    if (a.count < 2) throw ApiError::runtime("Expected zorv.rsplit(string, string)");
    split_backward(call.state(), a.first[0], a.first[1], SPLIT_UNLIMITED);
    return 1;
}

int splitn(Call& call) {
    const SplitArguments a = split_arguments(call);
    if (a.count < 3) throw ApiError::runtime("Expected zorv.splitn(string, num, string)");
    split_forward(call.state(), a.first[0], a.first[2], split_count(a.first[1]));
    return 1;
}

int rsplitn(Call& call) {
    const SplitArguments a = split_arguments(call);
    if (a.count < 3) throw ApiError::runtime("Expected zorv.rsplitn(string, num, string)");
    split_backward(call.state(), a.first[0], a.first[2], split_count(a.first[1]));
    return 1;
}

}  // namespace response::extra
