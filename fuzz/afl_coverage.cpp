// Edge coverage for AFL++ from g++'s -fsanitize-coverage=trace-pc: g++ calls
// this at the start of every basic block of the instrumented code. The block
// is named by its return address; the edge (previous block, this block) is
// counted in AFL's shared map as AFL's own instrumentation does. This file
// itself is built without the instrumentation.
#include <cstdint>

extern "C" {
extern std::uint8_t* __afl_area_ptr;  // AFL++'s runtime: its shared map (a dummy until the fork server starts)
}

namespace {
constexpr std::uintptr_t MAP_MASK = (1u << 16) - 1;  // afl-fuzz's default map of 64 KiB
thread_local std::uintptr_t previous_block = 0;
}  // namespace

// Called before each input of a persistent run, so that the edge into the
// input's first block does not depend on where the previous input ended.
extern "C" void zorv_afl_new_input() { previous_block = 0; }

extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uintptr_t block = ((pc >> 4) ^ (pc << 8)) & MAP_MASK;
    __afl_area_ptr[block ^ previous_block]++;
    previous_block = block >> 1;
}
