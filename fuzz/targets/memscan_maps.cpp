// The memory scan's maps line tests, line by line and as a whole scan: the
// input is /proc/1/maps of a fixture root whose mem holds ELF headers at 0 and
// 0x1000.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/memscan.hpp"
#include "support/base64.hpp"

// Aborts when parse_maps_line yields a region that breaks a rule, then writes the same input as
// the maps file and drains scan_process_memory, checking each finding against the fixed memory
// image.
ZORV_FUZZ_TARGET(memscan_maps)(const std::uint8_t* data, std::size_t size) {
    using namespace linux_survey::memscan;
    const std::string_view input = zorv::fuzz::as_text(data, size);
    for (const std::string_view line : zorv::fuzz::split_at(input, '\n')) {
        const auto region = parse_maps_line(line);
        if (!region) continue;
        if (region->end <= region->start || region->size() < 5) std::abort();
        if (region->permissions.find('x') == std::string_view::npos) std::abort();
        // The permissions must be a view into the line itself; pointers into a copy fail here.
        if (region->permissions.data() < line.data() ||
            region->permissions.data() + region->permissions.size() > line.data() + line.size())
            std::abort();
    }

    const auto& files = zorv::fuzz::HostFiles::instance();
    static const std::string mem = [] {
        std::string bytes(0x1100, '\x90');
        // The literal is split because E is a hex digit and would otherwise join the \x7f escape.
        bytes.replace(0, 4, "\x7f" "ELF");
        bytes.replace(0x1000, 4, "\x7f" "ELF");
        return bytes;
    }();
    files.write("/proc/1/maps", input);
    files.write("/proc/1/mem", mem);
    auto scan = memscan_process(1, true, files.root());
    if (!scan) std::abort();
    std::uint64_t findings = 0;
    while (auto finding = scan_process_memory(*scan)) {
        // Absent bytes become an empty string, which cannot pass the ELF prefix test below.
        const auto bytes = support::base64_decode(finding->bytes.value_or(""));
        if (!bytes || !bytes->starts_with("\x7f" "ELF") || finding->pid != 1 || !finding->address ||
            !finding->address->starts_with("0x"))
            std::abort();
        // Counting first lets exactly MEMSCAN_MAX_FINDINGS through and aborts on one more.
        if (++findings > MEMSCAN_MAX_FINDINGS) std::abort();
    }
    return 0;
}
