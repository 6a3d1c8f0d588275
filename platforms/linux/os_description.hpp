#pragma once
// The operating-system text and machine word size of the host, from
// <root>/etc/os-release, `lsb_release -a` and `uname -m` (run through the
// root's runner). Nothing here logs: the first log line needs these values.
#include <cstdint>
#include <optional>
#include <string>

#include "agent_types/host_info.hpp"
#include "support/host.hpp"

namespace linux_survey {

// The two texts the host description carries.
struct OsVersion {
    std::string osVersion;     // e.g. "Debian GNU/Linux 12 (bookworm) 64-bit"
    std::string architecture;  // "64-bit" or "32-bit"
    friend bool operator==(const OsVersion&, const OsVersion&) = default;
};

// A new host description (agent_types::HostInfo::create: host name and
// domain) with osVersion and architecture from `describe_os`. Never fails.
[[nodiscard]] agent_types::HostInfo os_description(const support::HostRoot& root = support::HostRoot::real());

// The operating-system text and architecture (two `machine_bits` runs).
[[nodiscard]] OsVersion describe_os(const support::HostRoot& root = support::HostRoot::real());

// The Description line of `lsb_release -a`: the text after its last ':',
// trimmed; nothing when the command cannot run, prints no valid UTF-8 or
// no such line.
[[nodiscard]] std::optional<std::string> lsb_description(const support::HostRoot& root = support::HostRoot::real());

// 64 when `uname -m` runs and prints UTF-8 holding "64", else 32.
[[nodiscard]] std::uint8_t machine_bits(const support::HostRoot& root = support::HostRoot::real());

}  // namespace linux_survey
