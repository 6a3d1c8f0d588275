#include "agent/jobs/job_limits.hpp"

#include <atomic>

namespace agent::jobs {

namespace {
std::atomic<std::uint64_t> cap_in_force{DEFAULT_JOB_BYTES_CAP};
}  // namespace

std::uint64_t job_bytes_cap() { return cap_in_force.load(std::memory_order_relaxed); }

void override_job_bytes_cap(std::optional<std::uint64_t> cap) {
    cap_in_force.store(cap.value_or(DEFAULT_JOB_BYTES_CAP), std::memory_order_relaxed);
}

}  // namespace agent::jobs
