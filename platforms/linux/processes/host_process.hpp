#pragma once
// The process-fields record, until agent_types provides it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/time.hpp"

namespace linux_survey::processes {

struct HostProcess {
    std::filesystem::path path;
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::optional<std::string> commandLine;
    std::optional<std::string> owner;
    std::optional<std::string> uid;
    std::optional<std::string> accountId;
    std::optional<support::UtcTime> started;
    std::optional<std::filesystem::path> parentPath;
    std::optional<std::string> processName;
    std::optional<std::string> parentProcessName;
    std::optional<std::string> grandParentProcessName;
    std::optional<std::string> parentCommandLine;
    std::optional<std::string> decodedPayload;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::uint8_t> bitness;
    std::optional<std::string> name;
    std::optional<bool> ppidSpoofed;
};

inline HostProcess new_process_fields() {
    HostProcess p;
    p.foundOn = support::UtcTime::now();
    return p;
}

}  // namespace linux_survey::processes
