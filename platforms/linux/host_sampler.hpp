#pragma once
// The host-resource sampler of the store's metrics, over a /proc root: the
// host's total memory and, for each watched process, its share of the
// host's processor time since the previous refresh and its resident memory.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "agent_types/db/metrics.hpp"
#include "support/host.hpp"

namespace linux_survey {

class ProcHostSampler final : public agent_types::db::HostSampler {
public:
    // Watches `pids` (our own process when empty).
    explicit ProcHostSampler(support::HostRoot root = support::HostRoot::real(), std::vector<std::int64_t> pids = {});

    void refresh() override;
    std::uint64_t total_memory() const override { return total_memory_; }
    std::optional<agent_types::db::ProcessUsage> process(std::int64_t pid) const override;

private:
    struct Previous {
        std::uint64_t process_ticks = 0;
        std::uint64_t host_ticks = 0;
    };
    support::HostRoot root_;
    std::vector<std::int64_t> pids_;
    std::uint64_t total_memory_ = 0;
    std::map<std::int64_t, agent_types::db::ProcessUsage> usage_;
    std::map<std::int64_t, Previous> previous_;
};

}  // namespace linux_survey
