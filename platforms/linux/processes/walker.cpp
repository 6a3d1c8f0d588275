// The /proc walker: one thread per enumeration sending the numeric entries.
#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "platforms/linux/processes.hpp"
#include "support/log.hpp"

namespace linux_survey::processes::by_proc {

namespace {

constexpr std::string_view TARGET = "linux_survey::processes::by_proc";

// Picks the process directories out of /proc: "42" passes, while ".", "self" and "meminfo" fail on
// their first character. Digits that overflow 32 bits are refused too.
std::optional<std::uint32_t> parse_pid(std::string_view name) {
    if (name.empty()) return std::nullopt;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t pid = 0;
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid, 10);
    if (ec != std::errc() || ptr != name.data() + name.size()) return std::nullopt;
    return pid;
}

// Lets unique_ptr close the directory on each way out of the walk, early returns included.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Sends {pid, false} for each process, then {0, true} once the listing ends. If /proc cannot be
// opened or a send fails, no end message follows, so a receiver must also take a closed channel as
// the end.
void walk_proc_entries(support::Sender<ProcMessage> sender, const support::HostRoot& root) {
    const std::filesystem::path proc = root.path("/proc");
    std::unique_ptr<DIR, DirCloser> dir(::opendir(proc.c_str()));
    if (!dir) {
        support::log::warn(TARGET, "Error reading /proc! {}", support::IoError::last_os_error().display());
        return;  // the sender closes here, which ends the receiver's wait
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        auto pid = parse_pid(entry->d_name);
        if (!pid) continue;
        if (auto sent = sender.send({*pid, false}); !sent) {
            support::log::warn(TARGET, "Error sending data over channel: {}", sent.error().display());
            // Once a send has failed the rest of the listing is not read.
            return;
        }
    }
    if (auto sent = sender.send({0, true}); !sent) {
        support::log::warn(TARGET, "Error sending data over channel: {}", sent.error().display());
    }
}

}  // namespace linux_survey::processes::by_proc
