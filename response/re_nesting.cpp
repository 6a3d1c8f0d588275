#include "response/re_nesting.hpp"

#include <algorithm>
#include <vector>

namespace response::re {

namespace {

// One open group (or the whole pattern): its deepest item so far, and the
// depth of its last item, which a repetition would repeat (-1: none).
struct NestingFrame {
    std::size_t deepest = 0;
    long long last = -1;
};

bool nesting_is_digit(char c) { return c >= '0' && c <= '9'; }
bool nesting_is_word(char c) {
    return nesting_is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The end of `{n}`, `{n,}` or `{n,m}` starting at `at` (a '{'), or 0 when
// the text there is no counted repetition (the engine reads it literally).
std::size_t counted_repetition_end(std::string_view p, std::size_t at) {
    std::size_t i = at + 1;
    const std::size_t digits = i;
    while (i < p.size() && nesting_is_digit(p[i])) ++i;
    if (i == digits) return 0;
    if (i < p.size() && p[i] == ',') {
        ++i;
        while (i < p.size() && nesting_is_digit(p[i])) ++i;
    }
    if (i < p.size() && p[i] == '}') return i + 1;
    return 0;
}

// The end of the escape starting at `at` (a backslash).
std::size_t escape_end(std::string_view p, std::size_t at) {
    std::size_t i = at + 1;
    if (i >= p.size()) return p.size();
    const char c = p[i];
    if (c == 'Q') {
        const std::size_t e = p.find("\\E", i + 1);
        return e == std::string_view::npos ? p.size() : e + 2;
    }
    if ((c == 'p' || c == 'P' || c == 'x') && i + 1 < p.size() && p[i + 1] == '{') {
        // "{name}" or "{hex}"; scanned only over what a name may hold, so
        // the walk stays linear on text the engine would refuse.
        std::size_t e = i + 2;
        while (e < p.size() && (nesting_is_word(p[e]) || p[e] == '^')) ++e;
        return e < p.size() && p[e] == '}' ? e + 1 : i + 1;
    }
    if ((c == 'p' || c == 'P') && i + 1 < p.size()) return i + 2;
    return i + 1;
}

// The end of the bracket class starting at `at` (a '[').
std::size_t class_end(std::string_view p, std::size_t at) {
    std::size_t i = at + 1;
    if (i < p.size() && p[i] == '^') ++i;
    if (i < p.size() && p[i] == ']') ++i;  // a ']' first is a member
    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\') {
            i = escape_end(p, i);
        } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            // "[:name:]" (a '^' may negate it)
            std::size_t e = i + 2;
            while (e < p.size() && (nesting_is_word(p[e]) || p[e] == '^')) ++e;
            i = e + 1 < p.size() && p[e] == ':' && p[e + 1] == ']' ? e + 2 : i + 1;
        } else if (c == ']') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return p.size();
}

}  // namespace

std::size_t regex_nesting_depth(std::string_view p, std::size_t limit) {
    std::vector<NestingFrame> frames(1);
    const auto item = [&frames](std::size_t depth) {
        NestingFrame& top = frames.back();
        top.last = static_cast<long long>(depth);
        top.deepest = std::max(top.deepest, depth);
    };
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        switch (c) {
            case '\\':
                i = escape_end(p, i);
                item(0);
                break;
            case '[':
                i = class_end(p, i);
                item(0);
                break;
            case '(': {
                // The text that opens a group: "(", "(?P<name>", "(?flags:";
                // "(?flags)" only sets flags and opens nothing.
                std::size_t body = i + 1;
                if (body < p.size() && p[body] == '?') {
                    std::size_t k = body + 1;
                    if (k < p.size() && p[k] == 'P') {
                        // "(?P<" + word characters + ">"
                        std::size_t e = k + 1;
                        if (e < p.size() && p[e] == '<') ++e;
                        while (e < p.size() && nesting_is_word(p[e])) ++e;
                        body = e < p.size() && p[e] == '>' ? e + 1 : k + 1;
                    } else {
                        while (k < p.size() &&
                               ((p[k] >= 'a' && p[k] <= 'z') || (p[k] >= 'A' && p[k] <= 'Z') || p[k] == '-')) {
                            ++k;
                        }
                        if (k < p.size() && p[k] == ')') {
                            i = k + 1;
                            frames.back().last = -1;
                            break;
                        }
                        body = k < p.size() && p[k] == ':' ? k + 1 : body + 1;
                    }
                }
                frames.emplace_back();
                if (frames.size() - 1 > limit) return limit + 1;
                i = body;
                break;
            }
            case ')':
                if (frames.size() > 1) {
                    const std::size_t depth = frames.back().deepest + 1;
                    frames.pop_back();
                    item(depth);
                }
                ++i;
                break;
            case '|':
                frames.back().last = -1;
                ++i;
                break;
            case '*':
            case '+':
            case '?':
            case '{': {
                std::size_t end = i + 1;
                if (c == '{') end = counted_repetition_end(p, i);
                NestingFrame& top = frames.back();
                if (end == 0 || top.last < 0) {
                    // A literal brace, or an operator with nothing to repeat.
                    i = end == 0 ? i + 1 : end;
                    item(0);
                    break;
                }
                i = end;
                if (i < p.size() && p[i] == '?') ++i;  // lazy
                item(static_cast<std::size_t>(top.last) + 1);
                break;
            }
            default:
                ++i;
                item(0);
                break;
        }
        if (frames.back().deepest > limit) return limit + 1;
    }
    // Groups left open count as far as they go.
    while (frames.size() > 1) {
        const std::size_t depth = frames.back().deepest + 1;
        frames.pop_back();
        item(depth);
    }
    return std::min(frames.back().deepest, limit + 1);
}

}  // namespace response::re
