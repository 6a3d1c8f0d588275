// The autostart first-word tokeniser over one crontab command.
#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/autostarts.hpp"

ZORV_FUZZ_TARGET(autostart_word)(const std::uint8_t* data, std::size_t size) {
    const std::string_view command = zorv::fuzz::as_text(data, size);
    if (auto split = linux_survey::autostarts::split_first_word(command)) {
        // Neither part can be longer than the command.
        if (split->first.size() + split->second.size() > command.size()) __builtin_trap();
    }
    return 0;
}
