// A rule text of arbitrary bytes compiled as scripts' texts are, with
// includes refused (a fuzzer must not read files by name). Any input either
// compiles or gives compiler lines: "Compile error ..." or "Compile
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
    // A compiler message may quote the source, line ends included (an
    // unterminated string or include name), so only the text's first line
    // is sure to be a message's start.
    if (e.empty() || e.back() != '\n') std::abort();
    if (!e.starts_with("Compile error ") && !e.starts_with("Compile warning ")) std::abort();
    if (e.find("Compile error ") == std::string::npos) std::abort();
    return 0;
}
