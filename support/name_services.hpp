#pragma once
// Name services: which sources glibc may consult for host names, users and
// the other databases. A static program must never load a name-service
// module (libnss_*.so), so the agent pins every database it can reach to
// sources glibc serves itself.
#include <expected>
#include <string>
#include <string_view>

namespace support {

// PLACEHOLDER (helper C): the filter of the "hosts" line and the pinning.
// Pins the databases from the real /etc/nsswitch.conf. Call once at start,
// before any thread or lookup.
[[nodiscard]] std::expected<void, std::string> pin_name_services();

}  // namespace support
