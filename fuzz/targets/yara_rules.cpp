// A rule text of arbitrary bytes compiled as scripts' texts are, with
// includes refused (a fuzzer must not read files by name). Any input either
// compiles or gives compiler lines: each "Compile error ..." or "Compile
// warning ...", ended by "\n", at least one of them an error; a text with a
// zero byte gives the zero-byte line for its line number.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "response/yara_library.hpp"

ZORV_FUZZ_TARGET(yara_rules)(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zorv::fuzz::as_text(data, size);
    const auto compiled = response::yara::compile_rules(text, response::yara::Includes::Refused);
    if (compiled) {
        if ((*compiled)->used_include() && text.find("include") == std::string_view::npos) std::abort();
        return 0;
    }
    const std::string& e = compiled.error();
    if (const auto zero = text.find('\0'); zero != std::string_view::npos) {
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(zero), '\n');
        if (e != "Compile error at line " + std::to_string(line) + ": zero byte in rule text\n") std::abort();
        return 0;
    }
    if (e.empty() || e.back() != '\n') std::abort();
    bool error_seen = false;
    for (std::size_t at = 0; at < e.size();) {
        const std::string_view line = std::string_view(e).substr(at, e.find('\n', at) - at);
        if (line.starts_with("Compile error ")) {
            error_seen = true;
        } else if (!line.starts_with("Compile warning ")) {
            std::abort();
        }
        at += line.size() + 1;
    }
    if (!error_seen) std::abort();
    return 0;
}
