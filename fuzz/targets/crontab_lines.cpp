// The crontab line reader: the first byte's low bit picks the system
// crontab's dialect, the rest is the file's text.
#include "crontab_parser/crontab_parser.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(crontab_lines)(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool system = (data[0] & 1) != 0;
    crontab_parser::CrontabLines lines(zorv::fuzz::as_text(data + 1, size - 1), "/etc/crontab", system);
    while (auto entry = lines.next()) (void)entry->command.size();
    return 0;
}
