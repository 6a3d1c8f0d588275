#include "agent/jobs/full_scans.hpp"

#include <atomic>

namespace agent::jobs {

namespace {
// Trivially destructible: threads that outlive `main` may still touch it.
std::atomic<std::size_t> g_running{0};
}  // namespace

std::size_t running_full_scans() { return g_running.load(); }

FullScanRunning::FullScanRunning() { g_running.fetch_add(1); }
FullScanRunning::~FullScanRunning() { g_running.fetch_sub(1); }

}  // namespace agent::jobs
