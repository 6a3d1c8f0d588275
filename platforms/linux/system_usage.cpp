/*
 * Samples memory and load from two proc files and reduces them to the whole numbers of
 * AgentMetrics. Each file goes through its own strict parser, which gives either a full reading or
 * nothing, so a failure in one leaves the figures of the other intact. The percentages are worked
 * out in floating point and pass through saturating_u64 last, which absorbs negative, NaN and
 * oversized results.
 */
#include "platforms/linux/system_usage.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

#include "support/text.hpp"

namespace linux_survey {

namespace {

// The memory figures in KiB, as floating values so that differences of
// hostile numbers never wrap.
struct MemReading {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
    double available = 0;
};

// The whole text must be the number; an empty text, a sign or an overflow gives no value.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_double(std::string_view text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<MemReading> read_meminfo(const support::HostRoot& root) {
    auto text = support::read_host_text(root.path("/proc/meminfo"));
    if (!text) return std::nullopt;
    // The keys are views into the text read above, so the map must not outlive it.
    std::unordered_map<std::string_view, std::uint64_t> values;
    std::string_view rest = *text;
    while (!rest.empty()) {
        std::size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        auto words = support::split_whitespace(line);
        if (words.size() < 2) continue;
        // "MemTotal: 16384 kB" is stored as MemTotal with 16384; the unit is ignored. A repeated
        // label keeps its last value.
        std::string_view label = words[0].substr(0, words[0].find(':'));
        auto value = parse_u64(words[1]);
        // One bad number rejects the whole file, whereas a line of fewer than two words is just
        // skipped.
        if (!value) return std::nullopt;
        values[label] = *value;
    }
    auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    auto total = get("MemTotal"), free = get("MemFree");
    // These labels are required even when MemAvailable makes some of them unnecessary below.
    if (!total || !free || !get("Buffers") || !get("Cached") || !get("SwapTotal") || !get("SwapFree"))
        return std::nullopt;
    MemReading reading {*total, *free, 0};
    if (auto available = get("MemAvailable")) {
        reading.available = static_cast<double>(*available);
    } else {
        // Without MemAvailable, estimates it as free memory plus buffers and caches. Shmem is
        // subtracted because Cached includes it although it cannot simply be dropped.
        auto reclaimable = get("SReclaimable"), shmem = get("Shmem");
        if (!reclaimable || !shmem) return std::nullopt;
        double sum = static_cast<double>(*free) + static_cast<double>(*get("Buffers")) +
                     static_cast<double>(*get("Cached")) + static_cast<double>(*reclaimable) -
                     static_cast<double>(*shmem);
        reading.available = sum < 0 ? 0 : sum;
    }
    return reading;
}

// The one-minute load, when the first three fields are numbers.
std::optional<double> read_load(const support::HostRoot& root) {
    auto text = support::read_host_text(root.path("/proc/loadavg"));
    if (!text) return std::nullopt;
    std::string_view rest = support::trim(*text);
    std::optional<double> first;
    for (int field = 0; field < 3; ++field) {
        if (field > 0) {
            std::size_t space = rest.find(' ');
            if (space == std::string_view::npos) return std::nullopt;
            rest = rest.substr(space + 1);
        }
        // With no further blank, find gives npos and the rest of the text is the field.
        auto value = parse_double(rest.substr(0, rest.find(' ')));
        if (!value) return std::nullopt;
        if (field == 0) first = value;
    }
    return first;
}

}  // namespace

std::int64_t online_cpu_count() { return static_cast<std::int64_t>(::sysconf(_SC_NPROCESSORS_ONLN)); }

// Converting a double outside the target range is undefined, so the range checks must come before
// the cast.
std::uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

AgentMetrics system_usage(std::int64_t online_cpus, const support::HostRoot& root) {
    // Keeps the division below away from zero and from the -1 of an unknown count.
    const std::int64_t cpus = online_cpus < 1 ? 1 : online_cpus;
    AgentMetrics metrics;
    double ram_usage = 0;
    if (auto mem = read_meminfo(root)) {
        metrics.totalRam = mem->total >> 10;
        // The comparison keeps the unsigned subtraction from wrapping when free exceeds total.
        metrics.usedRam = mem->total > mem->free ? (mem->total - mem->free) >> 10 : 0;
        if (mem->total > 0) {
            double total = static_cast<double>(mem->total);
            // Rounds to two decimals: total 8000 and available 3000 give 62.5, stored as 62.
            // Available above total gives a negative value, which ends up as 0.
            ram_usage = std::round((total - mem->available) / total * 10000.0) / 100.0;
        }
    } else {
        metrics.totalRam = 1;
        metrics.usedRam = 0;
    }
    double cpu_load = 0;
    if (auto load = read_load(root)) {
        // A load of 1.5 on 4 processors gives 1500 / 4 / 10 = 37.5, stored as 37.
        cpu_load = std::round(*load * 1000.0) / static_cast<double>(cpus) / 10.0;
        if (!(cpu_load <= 100.0) && !std::isnan(cpu_load)) cpu_load = 100.0;
    }
    metrics.ramUsage = saturating_u64(ram_usage);
    metrics.cpuLoad = saturating_u64(cpu_load);
    metrics.updating = false;
    // Capped before narrowing, since 256 would otherwise become 0.
    metrics.cpuCores = static_cast<std::uint8_t>(cpus > 255 ? 255 : cpus);
    return metrics;
}

}  // namespace linux_survey
