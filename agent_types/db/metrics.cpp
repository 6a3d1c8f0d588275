/*
 * Averages query durations per name, fed by QueryTimer through finish_at and record_query_time,
 * and hands out copies of that table and of the configuration so that callers read them without
 * holding a lock.
 */
#include "agent_types/db/metrics.hpp"

#include <limits>

namespace agent_types::db {

SharedMetrics::SharedMetrics() : SharedMetrics(MetricsConfig{}, nullptr) {}

SharedMetrics::SharedMetrics(MetricsConfig config, std::unique_ptr<HostSampler> sampler)
    : config_(std::make_shared<ConfigPart>()),
      query_times_(std::make_shared<QueryTimesPart>()),
      system_(std::make_shared<SystemPart>()) {
    config_->config = std::move(config);
    // with_sampler dereferences the sampler unchecked, so a null one is replaced here.
    system_->sampler = sampler ? std::move(sampler) : std::make_unique<NullHostSampler>();
}

MetricsConfig SharedMetrics::config() const {
    std::lock_guard lock(config_->mutex);
    return config_->config;
}

void SharedMetrics::record_query_time(std::string_view name, std::uint64_t elapsed_ms) const {
    std::lock_guard lock(query_times_->mutex);
    auto it = query_times_->times.find(name);
    // A new name starts from 0, so its first sample is halved too: 100 ms gives 50, and a second
    // 100 ms gives 75.
    if (it == query_times_->times.end()) it = query_times_->times.emplace(std::string(name), 0).first;
    std::uint64_t sum = it->second;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    sum = (elapsed_ms > max - sum) ? max : sum + elapsed_ms;
    it->second = sum / 2;
}

std::map<std::string, std::uint64_t> SharedMetrics::query_times() const {
    std::lock_guard lock(query_times_->mutex);
    return {query_times_->times.begin(), query_times_->times.end()};
}

void QueryTimer::finish_at(const SharedMetrics& metrics, const QueryTimer& timer, Clock::time_point ended) {
    auto elapsed = ended - timer.started_;
    std::uint64_t ms = 0;
    // A negative span would turn into a huge unsigned number, so it counts as 0 ms.
    if (elapsed.count() > 0) {
        ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    metrics.record_query_time(timer.name_, ms);
}

}  // namespace agent_types::db
