/*
 * Cuts text into views of the caller's bytes, which must outlive the pieces.
 */
#include "fuzz/fuzz_target.hpp"

namespace zorv::fuzz {

std::vector<std::string_view> split_at(std::string_view input, char separator) {
    std::vector<std::string_view> pieces;
    while (true) {
        std::size_t at = input.find(separator);
        pieces.push_back(input.substr(0, at));
        // Tested after the push, so "a," gives "a" and "".
        if (at == std::string_view::npos) return pieces;
        input.remove_prefix(at + 1);
    }
}

}  // namespace zorv::fuzz
