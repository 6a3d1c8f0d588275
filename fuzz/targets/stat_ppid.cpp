// The parent pid and the start time of a /proc/<pid>/stat text.
#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/processes.hpp"

ZORV_FUZZ_TARGET(stat_ppid)(const std::uint8_t* data, std::size_t size) {
    const auto text = zorv::fuzz::as_text(data, size);
    (void)linux_survey::processes::parse_stat_ppid(text);
    (void)linux_survey::processes::parse_stat_start_ticks(text);
    return 0;
}
