/*
 * Samples memory and processor use from text files under a /proc root. refresh() does all the
 * reading: it takes the host's tick total once, then the ticks and resident pages of each watched
 * process, and turns the growth since the last kept sample into a share. The results stay in
 * usage_ and total_memory_ until the next refresh(), and the accessors return them without reading
 * anything. Before the first refresh() no process has usage and the total is 0.
 */
#include "platforms/linux/host_sampler.hpp"

#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>

#include "support/text.hpp"

namespace linux_survey {

namespace {

// Takes the whole of `s` or nothing: "12x", "-1", an empty string and a value beyond 64 bits all
// give nullopt.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// MemTotal in bytes, 0 when unreadable.
std::uint64_t read_total_memory(const support::HostRoot& root) {
    auto text = support::read_host_text(root.path("/proc/meminfo"), 1 << 20);
    if (!text) return 0;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto words = support::split_whitespace(line);
        if (words.size() >= 2 && words[0] == "MemTotal:") {
            auto kib = to_u64(words[1]);
            // The limit keeps the product within 64 bits; 16384 KiB gives 16777216 bytes.
            if (!kib || *kib > UINT64_MAX / 1024) return 0;
            return *kib * 1024;
        }
    }
    return 0;
}

// The sum of the first "cpu" line of /proc/stat: all processors' time in ticks.
std::optional<std::uint64_t> read_host_ticks(const support::HostRoot& root) {
    auto text = support::read_host_text(root.path("/proc/stat"), 1 << 22);
    if (!text) return std::nullopt;
    std::string_view line = std::string_view(*text).substr(0, text->find('\n'));
    auto words = support::split_whitespace(line);
    // The match is exact, so a per-processor line such as "cpu0" does not pass for the total.
    if (words.empty() || words[0] != "cpu") return std::nullopt;
    std::uint64_t sum = 0;
    for (std::size_t i = 1; i < words.size(); ++i) {
        auto v = to_u64(words[i]);
        if (!v) return std::nullopt;
        sum += *v;
    }
    return sum;
}

// utime + stime of /proc/<pid>/stat (fields 14 and 15; the name in
// parentheses may hold blanks, so count from its closing parenthesis).
std::optional<std::uint64_t> read_process_ticks(const support::HostRoot& root, std::int64_t pid) {
    auto text = support::read_host_text(root.path("/proc/" + std::to_string(pid) + "/stat"), 1 << 16);
    if (!text) return std::nullopt;
    // The last ')' counts, since the name may hold one itself, as in "7 (a) b) S".
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    auto words = support::split_whitespace(std::string_view(*text).substr(close + 1));
    // words[0] is field 3 (state); utime is field 14, stime field 15.
    if (words.size() < 13) return std::nullopt;
    // The index is the field number less 3: 14 becomes 11 and 15 becomes 12.
    auto utime = to_u64(words[11]);
    auto stime = to_u64(words[12]);
    if (!utime || !stime) return std::nullopt;
    return *utime + *stime;
}

// Resident memory in bytes from /proc/<pid>/statm.
std::optional<std::uint64_t> read_resident(const support::HostRoot& root, std::int64_t pid) {
    auto text = support::read_host_text(root.path("/proc/" + std::to_string(pid) + "/statm"), 1 << 12);
    if (!text) return std::nullopt;
    auto words = support::split_whitespace(*text);
    if (words.size() < 2) return std::nullopt;
    auto pages = to_u64(words[1]);
    if (!pages) return std::nullopt;
    // 250 pages of 4096 bytes make 1024000 bytes; 4096 is also used when sysconf gives no positive
    // size.
    long page = ::sysconf(_SC_PAGESIZE);
    return *pages * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

ProcHostSampler::ProcHostSampler(support::HostRoot root, std::vector<std::int64_t> pids)
    : root_(std::move(root)), pids_(std::move(pids)) {
    if (pids_.empty()) pids_.push_back(static_cast<std::int64_t>(::getpid()));
}

void ProcHostSampler::refresh() {
    total_memory_ = read_total_memory(root_);
    auto host = read_host_ticks(root_);
    // Cleared first, so a process that cannot be read this time has no entry instead of an old
    // one.
    usage_.clear();
    for (std::int64_t pid : pids_) {
        auto ticks = read_process_ticks(root_, pid);
        auto resident = read_resident(root_, pid);
        if (!ticks || !resident) {
            // With the baseline gone, a later process under the same pid is not measured against
            // this one's ticks.
            previous_.erase(pid);
            continue;
        }
        agent_types::db::ProcessUsage u;
        u.memory_bytes = *resident;
        auto prev = previous_.find(pid);
        // A share needs an earlier sample, a host total that has grown (it is the divisor) and
        // process ticks that have not fallen, as they can when a pid is reused. From 100 to 150
        // process ticks while the host goes from 1000 to 1200, the share is 50 / 200 = 0.25.
        if (host && prev != previous_.end() && *host > prev->second.host_ticks && *ticks >= prev->second.process_ticks) {
            double share = static_cast<double>(*ticks - prev->second.process_ticks) /
                           static_cast<double>(*host - prev->second.host_ticks);
            u.cpu_share = share > 1.0 ? 1.0 : share;
        }
        usage_[pid] = u;
        // When the host total could not be read, the older baseline stays and the next share
        // covers the longer interval.
        if (host) previous_[pid] = Previous{*ticks, *host};
    }
}

std::optional<agent_types::db::ProcessUsage> ProcHostSampler::process(std::int64_t pid) const {
    auto it = usage_.find(pid);
    if (it == usage_.end()) return std::nullopt;
    return it->second;
}

}  // namespace linux_survey
