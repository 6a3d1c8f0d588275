// The exec listener's datagram check and event read. The input: one byte
// for the sender port, one byte n, n bytes of datagram, then the
// /proc/1234/stat of a fixture root, a NUL, and its cmdline.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/processes.hpp"
#include "platforms/linux/processes/exec_listener.hpp"
#include "support/text.hpp"

ZORV_FUZZ_TARGET(exec_datagram)(const std::uint8_t* data, std::size_t size) {
    namespace lp = linux_survey::processes;
    std::string_view input = zorv::fuzz::as_text(data, size);
    lp::ExecDatagram datagram;
    if (!input.empty()) {
        // Through uint8_t, as char may be signed: the port is 0 to 255, and stays at its default
        // for empty input.
        datagram.sender_port = static_cast<std::uint8_t>(input[0]);
        input.remove_prefix(1);
    }
    std::size_t length = 0;
    if (!input.empty()) {
        // The cap leaves out the length byte itself: a length of 5 with two bytes after it gives
        // min(5, 2) = 2, and nothing remains for the fixture files.
        length = std::min<std::size_t>(static_cast<std::uint8_t>(input[0]), input.size() - 1);
        input.remove_prefix(1);
    }
    datagram.bytes = std::string(input.substr(0, length));
    input.remove_prefix(length);
    const std::size_t nul = input.find('\0');
    // Without a NUL, substr takes everything left as the stat text and the cmdline is empty.
    const std::string_view stat = input.substr(0, nul);
    const std::string_view cmdline = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

    const auto& files = zorv::fuzz::HostFiles::instance();
    // Both files are rewritten before the datagram is checked, so no input reads what an earlier
    // one left.
    files.write("/proc/1234/stat", stat);
    files.write("/proc/1234/cmdline", cmdline);

    const auto pid = lp::exec_event_pid(datagram);
    if (!pid) return 0;
    if (datagram.sender_port != 0 || datagram.bytes.size() < lp::EXEC_DATAGRAM_MIN_SIZE) std::abort();
    const lp::ExecEvent event = lp::read_exec_event(*pid, files.root());
    if (event.pid != *pid || !event.time || event.parent_path) std::abort();
    if (event.command_line &&
        (!support::is_valid_utf8(*event.command_line) || event.command_line->find('\0') != std::string::npos)) {
        std::abort();
    }
    // The fixture holds files for pid 1234 alone, so the parent pid and the presence of a command
    // line are checked for that pid.
    if (*pid == 1234 && (event.ppid != lp::parse_stat_ppid(stat) || !event.command_line)) std::abort();
    return 0;
}
