// Date texts of survey items: any input is read or refused, and what is read
// lies in the years 0000-9999 and writes as a four-digit-year time text.
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "response/date_text.hpp"

ZORV_FUZZ_TARGET(date_text)(const std::uint8_t* data, std::size_t size) {
    const auto t = response::parse_date_text(zorv::fuzz::as_text(data, size));
    if (t) {
        const auto year = support::to_civil(*t).year;
        if (year < 0 || year > 9999) std::abort();
        if (support::format_utc_text(*t).size() < 23) std::abort();  // "YYYY-MM-DD hh:mm:ss UTC"
    }
    return 0;
}
