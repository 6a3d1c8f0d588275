// The heartbeat's memory and load sample: the input is cut at NUL bytes
// into /proc/meminfo and /proc/loadavg of a fixture root (an empty or
// missing piece leaves its file out).
#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/system_usage.hpp"

ZORV_FUZZ_TARGET(meminfo_loadavg)(const std::uint8_t* data, std::size_t size) {
    auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    const auto& files = zorv::fuzz::HostFiles::instance();
    const char* names[] = {"/proc/meminfo", "/proc/loadavg"};
    for (std::size_t i = 0; i < 2; ++i) {
        std::string_view text = zorv::fuzz::piece(pieces, i);
        if (!text.empty()) files.write(names[i], text);
        else files.remove(names[i]);
    }
    (void)linux_survey::system_usage(4, files.root());
    return 0;
}
