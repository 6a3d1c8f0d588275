// PLACEHOLDER (helper Y2 replaces this file).
#include "response/yara_process_memory.hpp"

namespace response::yara {

struct ProcessMemory::State {
    std::vector<MemoryRegion> regions;
};

ProcessMemory::ProcessMemory(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProcessMemory::ProcessMemory(ProcessMemory&&) noexcept = default;
ProcessMemory& ProcessMemory::operator=(ProcessMemory&&) noexcept = default;
ProcessMemory::~ProcessMemory() = default;

std::optional<ProcessMemory> ProcessMemory::attach(const support::HostRoot&, std::int32_t) { return std::nullopt; }

const std::vector<MemoryRegion>& ProcessMemory::regions() const { return state_->regions; }

const std::uint8_t* ProcessMemory::read_block(const MemoryRegion&, std::uint64_t, std::size_t) { return nullptr; }

}  // namespace response::yara
