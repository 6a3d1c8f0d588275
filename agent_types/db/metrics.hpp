#pragma once
// The store's shared metrics: the paths the heartbeat's size figures read,
// the query-time table and the host-resource sampler, each behind its own
// mutex and shared by the `Database` and every `DbHandle`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace agent_types::db {

// The paths of the configuration the metrics need, resolved against the
// working directory when the database is opened.
struct MetricsConfig {
    std::filesystem::path database_path;
    std::filesystem::path log_directory;
};

// One process's resource use as the sampler last saw it.
struct ProcessUsage {
    // Share of the host's total processor time used by the process since the
    // previous refresh, 0.0 to 1.0.
    double cpu_share = 0.0;
    // Resident memory in bytes.
    std::uint64_t memory_bytes = 0;
};

// Host-resource sampler: the platform layer implements it over its /proc root.
class HostSampler {
public:
    virtual ~HostSampler() = default;
    // Renews the process and memory figures.
    virtual void refresh() = 0;
    // Host total memory in bytes (0 when unknown).
    virtual std::uint64_t total_memory() const = 0;
    // The figures of one process, when the sampler has an entry for it.
    virtual std::optional<ProcessUsage> process(std::int64_t pid) const = 0;
};

// A sampler that knows nothing (no entry for any process, total memory 0).
class NullHostSampler final : public HostSampler {
public:
    void refresh() override {}
    std::uint64_t total_memory() const override { return 0; }
    std::optional<ProcessUsage> process(std::int64_t) const override { return std::nullopt; }
};

class SharedMetrics {
public:
    SharedMetrics();  // empty paths, null sampler
    SharedMetrics(MetricsConfig config, std::unique_ptr<HostSampler> sampler);

    // A copy of the configuration part.
    MetricsConfig config() const;

    // Folds one sample into the running average of `name`:
    // entry := (entry, 0 when new, + elapsed) / 2, the addition saturating.
    void record_query_time(std::string_view name, std::uint64_t elapsed_ms) const;
    // A copy of the query-time table.
    std::map<std::string, std::uint64_t> query_times() const;

    // Runs `f(HostSampler&)` under the sampler's mutex.
    template <class F>
    decltype(auto) with_sampler(F&& f) const {
        std::lock_guard lock(system_->mutex);
        return f(*system_->sampler);
    }

private:
    struct ConfigPart {
        mutable std::mutex mutex;
        MetricsConfig config;
    };
    struct QueryTimesPart {
        mutable std::mutex mutex;
        std::map<std::string, std::uint64_t, std::less<>> times;
    };
    struct SystemPart {
        mutable std::mutex mutex;
        std::unique_ptr<HostSampler> sampler;
    };
    std::shared_ptr<ConfigPart> config_;
    std::shared_ptr<QueryTimesPart> query_times_;
    std::shared_ptr<SystemPart> system_;
};

// Times one piece of database work into the query-time table.
class QueryTimer {
public:
    using Clock = std::chrono::steady_clock;

    // Copies the name and reads the monotonic clock.
    static QueryTimer start(std::string_view name) { return QueryTimer(std::string(name), Clock::now()); }
    static QueryTimer start_at(std::string_view name, Clock::time_point started) {
        return QueryTimer(std::string(name), started);
    }

    // Adds the elapsed whole milliseconds to the table. Cannot fail.
    static void finish(const SharedMetrics& metrics, const QueryTimer& timer) { finish_at(metrics, timer, Clock::now()); }
    static void finish_at(const SharedMetrics& metrics, const QueryTimer& timer, Clock::time_point ended);

    const std::string& name() const { return name_; }
    Clock::time_point started() const { return started_; }

private:
    QueryTimer(std::string name, Clock::time_point started) : name_(std::move(name)), started_(started) {}
    std::string name_;
    Clock::time_point started_;
};

}  // namespace agent_types::db
