#pragma once
// One fuzz target: an entry that takes one input and returns 0.
//
//   ZORV_FUZZ_TARGET(url)(const std::uint8_t* data, std::size_t size) { ...; return 0; }
//
// In the coverage-guided build (one program per target) the entry is
// `LLVMFuzzerTestOneInput`. In the corpus regression build every target goes
// into one program, so the entry gets a name of its own and is registered
// under the target's name.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zorv::fuzz {

using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// Registers `entry` under `name`; returns true (for a static initialiser).
bool register_target(std::string_view name, Entry entry);

// The input as text (no copy).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every `separator` byte: n separators give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view input, char separator);

// The `index`th piece of `pieces`, empty when there are fewer.
inline std::string_view piece(const std::vector<std::string_view>& pieces, std::size_t index) {
    return index < pieces.size() ? pieces[index] : std::string_view{};
}

}  // namespace zorv::fuzz

#if defined(ZORV_FUZZ_CORPUS_DRIVER)
#define ZORV_FUZZ_TARGET(name)                                                                         \
    static int zorv_fuzz_entry_##name(const std::uint8_t*, std::size_t);                               \
    [[maybe_unused]] static const bool zorv_fuzz_registered_##name =                                   \
        ::zorv::fuzz::register_target(#name, &zorv_fuzz_entry_##name);                                 \
    static int zorv_fuzz_entry_##name
#else
#define ZORV_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput
#endif
