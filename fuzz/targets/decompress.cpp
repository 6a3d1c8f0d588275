// A gzip stream, decompressed with a small output bound.
#include "compressor/compressor.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(decompress)(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t limit = 1u << 20;
    auto out = compressor::decompress(zorv::fuzz::as_text(data, size), limit);
    if (!out) (void)out.error().display();
    else if (out->size() > limit) __builtin_trap();
    return 0;
}
