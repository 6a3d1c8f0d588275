#pragma once
// How deep the groups and repetitions of a regular expression nest, by a
// walk over its text (the engine itself accepts far deeper patterns than we
// want to run). Escapes, `\Q…\E` and bracket classes hold no nesting. A group
// (capturing, `(?:`, `(?P<n>`, `(?i:`; a bare `(?i)` is no group) adds one
// level to what it holds; a repetition (`*`, `+`, `?`, `{n}`, `{n,}`,
// `{n,m}`; a lazy `?` after one is part of it) adds one level to what it
// repeats. A letter is 0 deep, `(a)` 1, `(a*)*` 3.
#include <cstddef>
#include <string_view>

namespace response::re {

// The most groups and repetitions may nest.
inline constexpr std::size_t REGEX_NESTING_LIMIT = 250;

// The nesting depth of `pattern`, or `limit` + 1 as soon as it is known to be
// deeper than `limit`. Linear in the pattern's length; any bytes are fine
// (unbalanced groups count as far as they go).
std::size_t regex_nesting_depth(std::string_view pattern, std::size_t limit = REGEX_NESTING_LIMIT);

}  // namespace response::re
