// The memory scan: walks /proc/<pid>/maps and reads the start of every
// executable anonymous region from /proc/<pid>/mem.
#include "platforms/linux/memscan.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "agent_types/survey/enums.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::memscan {

namespace {

// Target name for this scan's log lines; every one passes it, whether or not `quiet` later holds
// the line back.
constexpr std::string_view TARGET = "linux_survey::memscan";
constexpr char ELF_MAGIC[4] = {'\x7f', 'E', 'L', 'F'};
constexpr std::uint64_t READ_CHUNK = 1 << 20;

using agent_types::survey::memscan::SurveyMemScan;

// A whole hexadecimal u64: digits only, no sign, no prefix, no overflow.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // Parsing stops at the first character that is not a hex digit, so the end has to be compared
    // as well: "12g" yields 0x12 with no error code and is refused only because the g is left
    // over. A "0x" prefix fails the same way, after its 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::filesystem::path proc_file(const support::HostRoot& root, std::uint32_t pid, std::string_view leaf) {
    return root.path("/proc/" + std::to_string(pid) + "/" + std::string(leaf));
}

// Positioned reads into `buffer` from `offset` until it is full, a read gives
// nothing (end of data) or fails. The count read, and the error if one ended it.
std::size_t read_at(support::HostFile& file, std::span<char> buffer, std::uint64_t offset,
                    std::optional<support::IoError>& error) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        // One read may give less than was asked, so each turn resumes `got` bytes further on, both
        // in the buffer and in the file. `error` is written only on failure; after a full read it
        // is as the caller left it.
        auto n = file.pread_some(buffer.subspan(got), offset + got);
        if (!n) {
            error = std::move(n.error());
            break;
        }
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

}  // namespace

std::optional<MapsRegion> parse_maps_line(std::string_view line) {
    // Column order is range, permissions, offset, device, inode, then an optional name. The name
    // may hold blanks and so spread over several words, which is why only the start of the sixth
    // word is tested.
    const auto words = support::split_whitespace(line);
    if (words.size() < 5) return std::nullopt;
    if (words.size() == 5) {
        // A short line whose last column is a path or a pseudo name.
        if (words[4].starts_with('/') || words[4].starts_with('[')) return std::nullopt;
    } else if (!words[5].starts_with("[anon:")) {
        // A file, [heap], [stack], [vdso], [anon_shmem:...] or anything else named.
        return std::nullopt;
    }

    const std::string_view permissions = words[1];
    if (permissions.find('x') == std::string_view::npos) return std::nullopt;

    const auto parsed = parse_maps_range(words[0]);
    // The order test comes before the subtraction, which would wrap for an unsigned end below
    // start. 1000-1004 is 4 bytes and refused, 1000-1005 is accepted, so an accepted region has
    // room for the four magic bytes and at least one more.
    if (!parsed || parsed->end <= parsed->start || parsed->end - parsed->start < 5) return std::nullopt;
    return MapsRegion{.start = parsed->start, .end = parsed->end, .permissions = permissions};
}

std::optional<MapsRange> parse_maps_range(std::string_view range) {
    const std::size_t dash = range.find('-');
    // A second dash makes the column malformed: "1-2-3" is refused here instead of being split at
    // either dash.
    if (dash == std::string_view::npos || range.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
    const auto start = parse_hex_u64(range.substr(0, dash));
    const auto end = parse_hex_u64(range.substr(dash + 1));
    if (!start || !end) return std::nullopt;
    return MapsRange{.start = *start, .end = *end};
}

// Everything a scan carries from one finding to the next. It lives on the heap behind
// MemscanIter's pointer, so moving the iterator leaves `maps` and its reader where they are.
struct MemscanIter::State {
    State(support::HostFile maps_file, support::HostFile mem_file, std::uint32_t pid_, bool quiet_)
        : maps(std::move(maps_file)), lines(maps, MAPS_MAX_LINE), mem(std::move(mem_file)), pid(pid_), quiet(quiet_) {}

    std::optional<SurveyMemScan> next();

    // Must stay declared before `lines`: members are initialised in declaration order, and the
    // reader is constructed from this file.
    support::HostFile maps;
    support::LineReader lines;  // reads `maps`
    support::HostFile mem;
    std::uint32_t pid;
    bool quiet;
    // Counts regions whose bytes were read into a buffer, and is compared with
    // MEMSCAN_MAX_FINDINGS before the next one is read.
    std::uint64_t findings = 0;
    std::uint64_t bytes = 0;  // region bytes of the findings so far
    // Set once a cap is reached; later calls then end at once, without reading more lines or
    // repeating the warning.
    bool stopped = false;
};

// Pulls maps lines until one gives a finding, so a single call may pass over many regions. Each
// candidate goes through the line tests, the magic, the caps and then the full read; failing the
// line tests, the magic or the read moves on to the next line, while reaching a cap ends the scan.
std::optional<SurveyMemScan> MemscanIter::State::next() {
    while (!stopped) {
        auto line = lines.next();
        if (!line) return std::nullopt;
        const auto region = parse_maps_line(*line);
        if (!region) continue;

        char header[sizeof ELF_MAGIC];
        std::optional<support::IoError> error;
        // Fewer than four bytes means the region cannot be judged, for instance because it was
        // unmapped after its line was read. That costs this region only, not the scan.
        if (read_at(mem, header, region->start, error) < sizeof header) {
            if (error && !quiet) {
                support::log::trace(TARGET, "Cannot read {} process memory: {}", pid, error->display());
            }
            continue;
        }
        if (std::memcmp(header, ELF_MAGIC, sizeof header) != 0) continue;

        const std::uint64_t size = region->size();
        const std::uint64_t n = std::min(size, agent_types::survey::MEMSCAN_MAX_READ);
        // The caps are tested after the magic, so only ELF hits count, and before the body is
        // read. Subtracting from the limit cannot wrap, because `bytes` grows by at most the n
        // admitted here. With 260000000 bytes used, 8435456 remain, and a region with n = 9000000
        // ends the scan unreported.
        if (findings >= MEMSCAN_MAX_FINDINGS || n > MEMSCAN_MAX_SCAN_BYTES - bytes) {
            // Said whatever `quiet` is: what was left unread is the caller's to know.
            support::log::warn(TARGET, "Memory scan of {} stopped after {} findings and {} bytes", pid, findings,
                               bytes);
            stopped = true;
            return std::nullopt;
        }
        if (!quiet) {
            support::log::info(TARGET, "Found Elf Injection in {} at 0x{:x} of {} bytes", pid, region->start, size);
        }

        SurveyMemScan finding;
        try {
            // Room for n bytes, touched only as far as data arrives: a region
            // whose tail is gone costs what was read.
            std::string buffer;
            buffer.reserve(static_cast<std::size_t>(n));
            // The four bytes already read are kept, and the loop goes on at region->start + 4.
            buffer.assign(header, sizeof header);
            std::size_t got = buffer.size();
            while (got < n) {
                // Grows by at most READ_CHUNK a turn. For n = 2500000 the buffer goes from 4 to
                // 1048580, then 2097156, then 2500000 bytes.
                buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(got + READ_CHUNK, n)));
                const std::size_t want = buffer.size() - got;
                const std::size_t read = read_at(mem, std::span<char>(buffer).subspan(got), region->start + got, error);
                got += read;
                if (read < want) break;
            }
            // The last resize may have gone beyond the data that arrived; this cuts off the zero
            // filling so that only bytes read are encoded.
            buffer.resize(got);
            if (got < n && !quiet) {
                support::log::debug(TARGET, "Read {} of {} bytes at 0x{:x} in {}: {}", got, n, region->start, pid,
                                    error ? error->display() : std::string("end of data"));
            }
            // Charged before the encoding, so a region whose encoding runs out of memory still
            // counts towards both caps.
            bytes += got;
            ++findings;
            finding = agent_types::survey::memscan::new_memscan_core();
            finding.bytes = support::base64_encode(buffer);
        } catch (const std::bad_alloc&) {
            if (!quiet) {
                support::log::debug(TARGET, "Read {} of {} bytes at 0x{:x} in {}: {}", 0, n, region->start, pid,
                                    "out of memory");
            }
            // Running out of memory gives up this region alone; the buffer is already released
            // here, and the next region may be smaller.
            continue;
        }
        finding.pid = pid;
        // Copied, because region->permissions points into the current maps line and the finding
        // outlives it.
        finding.protection = std::string(region->permissions);
        finding.address = fmt::format("0x{:x}", region->start);
        finding.method = agent_types::survey::MemscanMethod::BinaryHeader;
        return finding;
    }
    return std::nullopt;
}

// These members are defined here, where State is complete: the unique_ptr needs the full type to
// delete it, and the header only declares it.
MemscanIter::MemscanIter() = default;
MemscanIter::MemscanIter(std::unique_ptr<State> state) : state_(std::move(state)) {}
MemscanIter::MemscanIter(MemscanIter&&) noexcept = default;
MemscanIter& MemscanIter::operator=(MemscanIter&&) noexcept = default;
MemscanIter::~MemscanIter() = default;

std::optional<SurveyMemScan> MemscanIter::next() {
    // There is no state in a default-made iterator, such as the one for the agent's own pid, or in
    // one that has been moved from.
    if (!state_) return std::nullopt;
    return state_->next();
}

std::expected<MemscanIter, support::IoError> memscan_process(std::uint32_t pid, bool quiet,
                                                             const support::HostRoot& root) {
    // Comes before the log line and both opens, so scanning oneself leaves no trace in the log and
    // opens no file.
    if (pid == static_cast<std::uint32_t>(::getpid())) return MemscanIter();
    if (!quiet) support::log::trace(TARGET, "Memory Scanning {}", pid);
    auto maps = support::open_host_file(proc_file(root, pid, "maps"));
    if (!maps) return std::unexpected(std::move(maps.error()));
    // A failure here is returned just like one for maps, so a caller gets either a scan with both
    // files open or an error.
    auto mem = support::open_host_file(proc_file(root, pid, "mem"));
    if (!mem) return std::unexpected(std::move(mem.error()));
    return MemscanIter(std::make_unique<MemscanIter::State>(std::move(*maps), std::move(*mem), pid, quiet));
}

std::optional<SurveyMemScan> scan_process_memory(MemscanIter& scan) { return scan.next(); }

}  // namespace linux_survey::memscan
