// The coverage-guided program of one target, for afl-fuzz in persistent mode
// with the input in shared memory: one process runs many inputs. Given file
// arguments, it runs each once instead (to replay a finding).
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void zorv_afl_new_input();  // afl_coverage.cpp

// The contract with AFL++'s runtime (afl-compiler-rt.o), as afl-cc spells it
// for its own modes: the runtime finds these by symbol and by the marker
// texts in the binary.
extern "C" {
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int max_count);
void __afl_manual_init();
}
int __afl_sharedmem_fuzzing = 1;

namespace {

constexpr std::size_t MAX_INPUT = 1u << 20;
unsigned char fallback_input[MAX_INPUT];

// Markers afl-fuzz looks for in the binary.
[[gnu::used]] volatile const char* persistent_marker = "##SIG_AFL_PERSISTENT##";
[[gnu::used]] volatile const char* deferred_marker = "##SIG_AFL_DEFER_FORKSRV##";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s (%zu bytes)\n", argv[i], bytes.size());
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        }
        return 0;
    }
    __afl_manual_init();
    while (__afl_persistent_loop(10000)) {
        zorv_afl_new_input();
        if (__afl_fuzz_ptr != nullptr) {
            LLVMFuzzerTestOneInput(__afl_fuzz_ptr, *__afl_fuzz_len);
        } else {
            // Not under afl-fuzz with shared memory: one input from standard input.
            ssize_t n = ::read(0, fallback_input, MAX_INPUT);
            LLVMFuzzerTestOneInput(fallback_input, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }
    return 0;
}
