// The parent pid of a /proc/<pid>/stat text.
#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/processes.hpp"

ZORV_FUZZ_TARGET(stat_ppid)(const std::uint8_t* data, std::size_t size) {
    (void)linux_survey::processes::parse_stat_ppid(zorv::fuzz::as_text(data, size));
    return 0;
}
