#pragma once
// The description of this host that goes into registration and heartbeat
// requests, the survey manifest and the Lua environment.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/json_writer.hpp"

namespace agent_types {

// Reads the host name as the system reports it (raw bytes, up to the first
// zero byte). The seam through which tests feed a host name.
using HostNameSource = std::function<std::expected<std::string, support::IoError>()>;

// gethostname() into a buffer one byte larger than the system's host-name
// maximum (sysconf(_SC_HOST_NAME_MAX), 255 when it gives nothing), so a name
// of exactly the maximum length still fits with its terminator.
[[nodiscard]] std::expected<std::string, support::IoError> system_host_name();

struct HostInfo {
    // Seven optional texts; this is also the order of the JSON keys.
    std::optional<std::string> hostname;
    std::optional<std::string> osVersion;
    std::optional<std::string> domain;
    std::optional<std::string> architecture;  // "64-bit" or "32-bit"
    std::optional<std::string> cpe23Uri;
    std::optional<std::string> ip;
    std::optional<std::string> agentId;

    // A new record with `hostname` (the system's host name, lower-cased) and
    // `domain` (what `hostname --fqdn` prints after its first dot, lower-cased)
    // filled as far as the host allows; the other five fields absent. Never
    // fails: whatever cannot be read stays absent, and nothing is logged.
    static HostInfo create(const support::HostRoot& root = support::HostRoot::real());
    // The same with the host-name read given (tests).
    static HostInfo create(const HostNameSource& host_name, const support::HostRoot& root);

    HostInfo clone() const { return *this; }

    // Extends `hostname` with "." and the trimmed domain; an absent or blank
    // domain adds nothing, an absent host name stays absent. Each call appends
    // again.
    void set_fqdn_hostname();

    // The JSON object: all seven keys in field order, each a string or null.
    void write_json(support::JsonWriter& w) const;
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> to_json_text() const;
    // The same members as an in-memory object (keys in byte order there).
    nlohmann::json to_value() const;
    // The same members with the keys in field order (the manifest's form).
    nlohmann::ordered_json to_ordered_value() const;

    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

}  // namespace agent_types
