#pragma once
// The memory scan: a process's executable anonymous regions that begin with an
// ELF header, i.e. code loaded without a file behind it. Each hit is reported
// with its address, protection and first bytes (up to MEMSCAN_MAX_READ).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_types/survey/memscan.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace linux_survey::memscan {

// One process's scan yields at most this many findings...
inline constexpr std::uint64_t MEMSCAN_MAX_FINDINGS = 64;
// ...carrying at most this many region bytes in all (256 MiB). Any process
// can map thousands of executable regions that start with an ELF header, and
// each would otherwise be a 10 MiB finding.
inline constexpr std::uint64_t MEMSCAN_MAX_SCAN_BYTES = 268435456;

// The longest maps line read; a longer one is skipped whole.
inline constexpr std::size_t MAPS_MAX_LINE = 64 * 1024;

// The range column of a maps line: two hexadecimal u64 (digits only, no sign,
// no prefix) joined by one '-'. Their order is the caller's to check.
struct MapsRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    friend bool operator==(const MapsRange&, const MapsRange&) = default;
};
std::optional<MapsRange> parse_maps_range(std::string_view range);

// A maps line worth a look: an executable region with no file behind it.
struct MapsRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // above start
    std::string_view permissions;  // the column as is (e.g. "rwxp"); points into the line
    std::uint64_t size() const { return end - start; }
    friend bool operator==(const MapsRegion&, const MapsRegion&) = default;
};

// The line tests, on bytes: exactly five columns (range, permissions, offset,
// device, inode), or a sixth column that begins "[anon:" (a name the process
// gave its anonymous memory; it may hold blanks); the range two hexadecimal
// u64 joined by one '-', end above start and at least 5 bytes apart; an 'x'
// in the permissions. Anything else (a path, [heap], [stack], [vdso], ...) is
// absent.
std::optional<MapsRegion> parse_maps_line(std::string_view line);

// The scan of one process, one finding per next(). Holds /proc/<pid>/maps and
// /proc/<pid>/mem open until it is destroyed, and at most one region's bytes.
class MemscanIter {
public:
    MemscanIter();  // yields nothing
    MemscanIter(MemscanIter&&) noexcept;
    MemscanIter& operator=(MemscanIter&&) noexcept;
    ~MemscanIter();

    // The next finding, or the end of the scan.
    std::optional<agent_types::survey::memscan::SurveyMemScan> next();

private:
    struct State;
    explicit MemscanIter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;

    friend std::expected<MemscanIter, support::IoError> memscan_process(std::uint32_t, bool,
                                                                        const support::HostRoot&);
};

// Opens the scan of `pid`: its maps and mem files, or the open's error (errno
// kept: kind NotFound when the process has gone). The agent's own pid gives a
// scan that yields nothing and opens nothing. `quiet` silences every line but
// the one saying the scan was cut short.
[[nodiscard]] std::expected<MemscanIter, support::IoError> memscan_process(
    std::uint32_t pid, bool quiet, const support::HostRoot& root = support::HostRoot::real());

// The next finding of a scan (its next()).
std::optional<agent_types::survey::memscan::SurveyMemScan> scan_process_memory(MemscanIter& scan);

}  // namespace linux_survey::memscan
