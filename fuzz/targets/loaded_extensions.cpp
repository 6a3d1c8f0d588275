// The extension list the main loop hands a survey (LoadedExtensions payload).
#include "agent/survey/context.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(loaded_extensions)(const std::uint8_t* data, std::size_t size) {
    const auto definitions =
        agent::survey::read_loaded_extensions(std::string(zorv::fuzz::as_text(data, size)));
    // Every definition carries the payload's one globals value.
    for (const auto& definition : definitions) {
        if (!definition.globals || *definition.globals != *definitions.front().globals) __builtin_trap();
    }
    return 0;
}
