// The nesting walk of regular expressions over arbitrary patterns: the depth
// never passes the limit by more than one, and wherever the engine accepts a
// pattern and its wrapped forms, a group adds one level and a repetition of
// that group one more.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <re2/re2.h>

#include "fuzz/fuzz_target.hpp"
#include "response/re_nesting.hpp"

namespace {

bool regex_fuzz_accepts(const std::string& pattern) {
    static const re2::RE2::Options options = [] {
        re2::RE2::Options o;
        o.set_log_errors(false);
        o.set_max_mem(std::int64_t{1} << 20);  // big programs are refused early
        return o;
    }();
    return re2::RE2(pattern, options).ok();
}

}  // namespace

ZORV_FUZZ_TARGET(regex_nesting)(const std::uint8_t* data, std::size_t size) {
    using response::re::regex_nesting_depth;
    const std::string pattern(zorv::fuzz::as_text(data, size));
    constexpr std::size_t limit = 20;
    const std::size_t depth = regex_nesting_depth(pattern, limit);
    if (depth > limit + 1) std::abort();
    if (regex_nesting_depth(pattern, 1000000) < depth) std::abort();
    if (size > 512 || !regex_fuzz_accepts(pattern)) return 0;

    const std::string grouped = "(?:" + pattern + ")";
    if (regex_fuzz_accepts(grouped) && regex_nesting_depth(grouped, limit) != std::min(depth + 1, limit + 1)) {
        std::abort();
    }
    const std::string repeated = "(" + pattern + ")*";
    if (regex_fuzz_accepts(repeated) && regex_nesting_depth(repeated, limit) != std::min(depth + 2, limit + 1)) {
        std::abort();
    }
    return 0;
}
