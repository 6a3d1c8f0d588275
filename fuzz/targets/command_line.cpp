// The agent's command line; the input is cut at NUL bytes into the
// arguments (the program name excluded).
#include <string>
#include <vector>

#include "agent/config/command_line.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(command_line)(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        for (std::string_view arg : zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0')) args.emplace_back(arg);
    }
    (void)agent::config::command_line::parse_args(args);
    return 0;
}
