/*
 * Builds the metrics JSON object from the query times, this process's CPU and memory use, two
 * sizes on disk and a host sample. The sampler is refreshed and read within one callback, and the
 * sizes are measured anew on each call. A size that cannot be read becomes 0 and a missing process
 * entry becomes null, so the object keeps the same keys.
 */
#include "agent/metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace agent::metrics {

nlohmann::json AgentMetrics::serialize(const std::optional<linux_survey::AgentMetrics>& record) {
    if (!record) return nullptr;
    nlohmann::json v = nlohmann::json::object();
    v["updating"] = record->updating;
    v["cpuCores"] = static_cast<std::uint64_t>(record->cpuCores);
    v["totalRam"] = record->totalRam;
    v["usedRam"] = record->usedRam;
    v["ramUsage"] = record->ramUsage;
    v["cpuLoad"] = record->cpuLoad;
    return v;
}

std::uint64_t file_size(const std::filesystem::path& path) {
    struct stat st {};
    // For a symbolic link this gives the size of the link itself, not of its target.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t directory_size(const std::filesystem::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    std::uint64_t total = 0;
    bool failed = false;
    const int fd = ::dirfd(d);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            if (errno != 0) failed = true;
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Looks the name up relative to the open directory, so renaming the directory meanwhile
        // does no harm. An entry deleted since readdir fails here and makes the whole result 0.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            failed = true;
            break;
        }
        if (S_ISDIR(st.st_mode)) continue;
        auto size = static_cast<std::uint64_t>(st.st_size);
        // Compares with the room that is left, because adding first could wrap around; the sum
        // stops at the largest value.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + size;
    }
    ::closedir(d);
    return failed ? 0 : total;
}

namespace {

// Half away from zero, as std::round does.
double round_half_away(double v) { return std::round(v); }

nlohmann::json dudiz_info(const agent_types::db::SharedMetrics& metrics) {
    return metrics.with_sampler([](agent_types::db::HostSampler& sampler) -> nlohmann::json {
        sampler.refresh();
        const std::uint64_t total = sampler.total_memory();
        auto own = sampler.process(static_cast<std::int64_t>(::getpid()));
        if (!own) return nullptr;
        // A share of 0.49996 becomes 4999.6, rounds to 5000 and gives 50.00, so the whole number
        // stored below is 50, not 49.
        double cpu = round_half_away(own->cpu_share * 10000.0) / 100.0;
        double ram = 0.0;
        // With no known total the use stays 0 instead of dividing by zero.
        if (total > 0) {
            ram = round_half_away(static_cast<double>(own->memory_bytes) / static_cast<double>(total) * 1000.0) / 10.0;
        }
        nlohmann::json info = nlohmann::json::object();
        info["cpuLoad"] = saturating_u64(cpu);
        info["ramUsage"] = saturating_u64(ram);
        return info;
    });
}

}  // namespace

nlohmann::json collect_metrics(const agent_types::db::SharedMetrics& metrics, const linux_survey::AgentMetrics& sample) {
    return collect_metrics(metrics, AgentMetrics::serialize(sample));
}

nlohmann::json collect_metrics(const agent_types::db::SharedMetrics& metrics, const nlohmann::json& system_info) {
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json times = nlohmann::json::object();
    for (const auto& [name, average] : metrics.query_times()) times[name] = static_cast<std::int64_t>(average);
    out["queryTimes"] = std::move(times);
    out["dudizInfo"] = dudiz_info(metrics);
    const auto config = metrics.config();
    out["logDirSize"] = agent::metrics::directory_size(config.log_directory);
    out["dbSize"] = agent::metrics::file_size(config.database_path);
    out["systemInfo"] = system_info;
    return out;
}

}  // namespace agent::metrics
