// Another process's memory as the YARA process scan reads it.
//
// The region list comes from /proc/<pid>/maps, read once at attach. A block
// is read into one reused buffer, in the manner of the library's own Linux
// reader but without ever opening a mapped file by the path maps shows (a
// hostile process can put a FIFO or a device node there):
//  - a file-backed region is first filled from the mapped object itself,
//    /proc/<pid>/map_files/<start>-<end>, opened as a regular file only;
//    otherwise the buffer starts as zeros;
//  - then the pages that pagemap marks present or swapped are read from
//    /proc/<pid>/mem, so untouched pages are never faulted into the target;
//  - without pagemap, or without map_files for a file-backed region, the
//    block is read whole from mem.
// A block with no file behind it and no page present or swapped is all zeros
// and skipped: reserved but untouched memory (hundreds of GiB in JIT
// runtimes) then costs only its pagemap reads.
#include "response/yara_process_memory.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "platforms/linux/memscan.hpp"
#include "support/text.hpp"

namespace response::yara {

namespace {

// Offsets from here on are refused by the positioned reads of mem (and the
// kernel's own vsyscall page sits there).
constexpr std::uint64_t YARA_MEM_OFFSET_LIMIT = std::uint64_t{1} << 63;

// pagemap entry bits: 61 file page or shared anonymous, 62 swapped, 63 present.
constexpr std::uint64_t YARA_PAGEMAP_IN_USE = std::uint64_t{7} << 61;

std::uint64_t yara_page_size() {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// Positioned reads until `buffer` is full or the data ends. The count read,
// or nothing when a read failed.
std::optional<std::size_t> yara_read_at(support::HostFile& file, std::span<char> buffer, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < buffer.size()) {
        auto n = file.pread_some(buffer.subspan(got), offset + got);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// One maps line as a region and the offset of its file mapping; nothing
// for a line whose range does not parse or is empty.
struct YaraMapsLine {
    MemoryRegion region;
    std::uint64_t file_offset = 0;
};

std::optional<YaraMapsLine> yara_parse_maps_line(std::string_view line) {
    const auto words = support::split_whitespace(line);
    if (words.empty()) return std::nullopt;
    const auto range = linux_survey::memscan::parse_maps_range(words[0]);
    if (!range || range->end <= range->start) return std::nullopt;
    YaraMapsLine parsed;
    parsed.region.start = range->start;
    parsed.region.end = range->end;
    parsed.region.file_backed = words.size() >= 6 && words[5].starts_with('/');
    if (words.size() >= 3) {
        // The file offset, hexadecimal; left at 0 when it does not read.
        const std::string_view text = words[2];
        std::uint64_t offset = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset, 16);
        if (ec == std::errc() && end == text.data() + text.size()) parsed.file_offset = offset;
    }
    return parsed;
}

}  // namespace

struct ProcessMemory::State {
    // What stands behind a region's bytes besides mem: its mapped object
    // (open), nothing (anonymous memory, or a device or FIFO refused at its
    // stat), or an object that could not be looked at (no map_files).
    enum class MappedFile { none, open, unavailable };

    std::filesystem::path proc_dir;  // <root>/proc/<pid>
    support::HostFile mem;
    std::optional<support::HostFile> pagemap;
    std::vector<MemoryRegion> regions;
    std::vector<std::uint64_t> file_offsets;  // per region
    std::uint64_t page = yara_page_size();

    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t capacity = 0;
    std::vector<std::uint64_t> entries;  // pagemap entries of the current block

    std::size_t file_region = SIZE_MAX;  // the region `file` and `file_state` belong to
    MappedFile file_state = MappedFile::none;
    support::HostFile file;

    std::optional<std::size_t> index_of(const MemoryRegion& region) const;
    MappedFile open_mapped_file(std::size_t index);
    bool ensure_capacity(std::size_t size);
    bool read_pagemap(std::uint64_t base, std::size_t size);
    const std::uint8_t* read_whole(std::uint64_t base, std::size_t size);
    const std::uint8_t* read_block(const MemoryRegion& region, std::uint64_t base, std::size_t size);
};

std::optional<std::size_t> ProcessMemory::State::index_of(const MemoryRegion& region) const {
    if (!regions.empty() && &region >= regions.data() && &region < regions.data() + regions.size()) {
        return static_cast<std::size_t>(&region - regions.data());
    }
    // A copy: maps lists regions in ascending order.
    const auto it = std::lower_bound(regions.begin(), regions.end(), region.start,
                                     [](const MemoryRegion& r, std::uint64_t start) { return r.start < start; });
    if (it == regions.end() || it->start != region.start || it->end != region.end) return std::nullopt;
    return static_cast<std::size_t>(it - regions.begin());
}

ProcessMemory::State::MappedFile ProcessMemory::State::open_mapped_file(std::size_t index) {
    if (file_region == index) return file_state;
    file = support::HostFile();
    file_region = index;
    // The entry names use unpadded hexadecimal, unlike maps.
    const MemoryRegion& region = regions[index];
    auto opened = support::open_host_file(proc_dir / "map_files" /
                                          fmt::format("{:x}-{:x}", region.start, region.end));
    if (opened) {
        file = std::move(*opened);
        file_state = MappedFile::open;
    } else if (opened.error() == support::IoError::not_regular_file() || opened.error().raw_os_error() == EISDIR) {
        // A device or FIFO: refused at its stat, never opened.
        file_state = MappedFile::none;
    } else {
        // No map_files (older kernels, no CAP_SYS_ADMIN) or the region is gone.
        file_state = MappedFile::unavailable;
    }
    return file_state;
}

bool ProcessMemory::State::ensure_capacity(std::size_t size) {
    if (size <= capacity) return true;
    buffer.reset();
    capacity = 0;
    buffer.reset(new (std::nothrow) std::uint8_t[size]);
    if (!buffer) return false;
    capacity = size;
    return true;
}

// The pagemap entries of the pages [base, base + size) touches; pages past
// the end of pagemap count as absent.
bool ProcessMemory::State::read_pagemap(std::uint64_t base, std::size_t size) {
    const std::uint64_t first = base / page;
    const std::uint64_t last = (base + size - 1) / page;
    const auto count = static_cast<std::size_t>(last - first + 1);
    try {
        entries.assign(count, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::span<char> bytes(reinterpret_cast<char*>(entries.data()), count * sizeof(std::uint64_t));
    return yara_read_at(*pagemap, bytes, first * sizeof(std::uint64_t)).has_value();
}

const std::uint8_t* ProcessMemory::State::read_whole(std::uint64_t base, std::size_t size) {
    if (!ensure_capacity(size)) return nullptr;
    std::span<char> out(reinterpret_cast<char*>(buffer.get()), size);
    const auto got = yara_read_at(mem, out, base);
    if (!got || *got < size) return nullptr;
    return buffer.get();
}

const std::uint8_t* ProcessMemory::State::read_block(const MemoryRegion& region, std::uint64_t base,
                                                     std::size_t size) {
    if (size == 0 || size > PROCESS_BLOCK_SIZE || base < region.start || base >= region.end ||
        size > region.end - base || base >= YARA_MEM_OFFSET_LIMIT) {
        return nullptr;
    }
    const auto index = index_of(region);
    if (!index) return nullptr;

    const MappedFile mapped = region.file_backed ? open_mapped_file(*index) : MappedFile::none;
    if (!pagemap || mapped == MappedFile::unavailable) return read_whole(base, size);
    if (!read_pagemap(base, size)) return nullptr;

    const bool any_in_use =
        std::any_of(entries.begin(), entries.end(), [](std::uint64_t e) { return (e & YARA_PAGEMAP_IN_USE) != 0; });
    if (mapped != MappedFile::open && !any_in_use) return nullptr;
    if (!ensure_capacity(size)) return nullptr;

    std::uint8_t* out = buffer.get();
    if (mapped == MappedFile::open) {
        // The mapped object at the region's offset; past its end, zeros.
        const std::uint64_t offset = file_offsets[*index] + (base - region.start);
        const auto got = offset < YARA_MEM_OFFSET_LIMIT
                             ? yara_read_at(file, std::span<char>(reinterpret_cast<char*>(out), size), offset)
                             : std::optional<std::size_t>(0);
        if (!got) return nullptr;
        std::memset(out + *got, 0, size - *got);
    } else {
        std::memset(out, 0, size);
    }

    // Runs of pages in use, read from mem over what the file gave.
    const std::uint64_t first_page = base / page;
    const std::uint64_t end = base + size;
    std::size_t i = 0;
    while (i < entries.size()) {
        if ((entries[i] & YARA_PAGEMAP_IN_USE) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < entries.size() && (entries[j] & YARA_PAGEMAP_IN_USE) != 0) ++j;
        const std::uint64_t from = std::max(base, (first_page + i) * page);
        const std::uint64_t to = std::min(end, (first_page + j) * page);
        std::span<char> part(reinterpret_cast<char*>(out + (from - base)), static_cast<std::size_t>(to - from));
        const auto got = yara_read_at(mem, part, from);
        if (!got || *got < part.size()) return nullptr;
        i = j;
    }
    return out;
}

ProcessMemory::ProcessMemory(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessMemory::ProcessMemory(ProcessMemory&&) noexcept = default;
ProcessMemory& ProcessMemory::operator=(ProcessMemory&&) noexcept = default;
ProcessMemory::~ProcessMemory() = default;

std::optional<ProcessMemory> ProcessMemory::attach(const support::HostRoot& root, std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto state = std::make_unique<State>();
    state->proc_dir = root.path("/proc/" + std::to_string(pid));
    auto maps = support::open_host_file(state->proc_dir / "maps");
    if (!maps) return std::nullopt;
    auto mem = support::open_host_file(state->proc_dir / "mem");
    if (!mem && mem.error().raw_os_error() != ESRCH) return std::nullopt;

    support::LineReader lines(*maps, linux_survey::memscan::MAPS_MAX_LINE);
    while (auto line = lines.next()) {
        const auto parsed = yara_parse_maps_line(*line);
        if (!parsed) continue;
        state->regions.push_back(parsed->region);
        state->file_offsets.push_back(parsed->file_offset);
    }
    if (!mem) {
        // Recent kernels refuse mem (ESRCH) of a process that has no memory,
        // a kernel thread or a zombie; its maps lists no region, and it
        // attaches with none, as where mem opens. Otherwise it has just gone.
        if (!state->regions.empty()) return std::nullopt;
        return ProcessMemory(std::move(state));
    }
    state->mem = std::move(*mem);
    if (auto pagemap = support::open_host_file(state->proc_dir / "pagemap")) state->pagemap = std::move(*pagemap);
    return ProcessMemory(std::move(state));
}

const std::vector<MemoryRegion>& ProcessMemory::regions() const { return state_->regions; }

const std::uint8_t* ProcessMemory::read_block(const MemoryRegion& region, std::uint64_t base, std::size_t size) {
    return state_->read_block(region, base, size);
}

}  // namespace response::yara
