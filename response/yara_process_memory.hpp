#pragma once
// The memory of another process as the YARA process scan reads it: the
// region list of /proc/<pid>/maps, read once at attach, and one reused
// buffer into which a block of a region is read on request. Nothing here
// opens a mapped file by the path that maps shows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "support/host.hpp"

namespace response::yara {

// Regions are handed to the scanner in blocks of at most this many bytes.
inline constexpr std::uint64_t PROCESS_BLOCK_SIZE = std::uint64_t{64} << 20;

struct MemoryRegion {
    std::uint64_t start = 0;  // first address
    std::uint64_t end = 0;    // one past the last address
    bool file_backed = false;  // maps names a file (path starting with '/')
};

class ProcessMemory {
public:
    // Reads the region list of `pid` (maps under `root`, every region in
    // maps order) and opens its mem file. Nothing when pid <= 0 or when
    // maps or mem do not open; a process without memory (kernel thread,
    // zombie), whose mem recent kernels refuse with ESRCH, attaches with no
    // region.
    [[nodiscard]] static std::optional<ProcessMemory> attach(const support::HostRoot& root, std::int32_t pid);

    ProcessMemory(ProcessMemory&&) noexcept;
    ProcessMemory& operator=(ProcessMemory&&) noexcept;
    ~ProcessMemory();

    const std::vector<MemoryRegion>& regions() const;

    // Reads [base, base + size) of `region` (size at most PROCESS_BLOCK_SIZE,
    // inside the region) into the reused buffer and gives its first byte,
    // valid until the next call; null means "skip this block" (a failed
    // read, a block at or above 2^63, or a block with no file behind it and
    // no page present or swapped).
    const std::uint8_t* read_block(const MemoryRegion& region, std::uint64_t base, std::size_t size);

private:
    struct State;
    explicit ProcessMemory(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace response::yara
