/*
 * Collects the host name and DNS domain and turns the record into several JSON forms. create fills
 * the two fields through lower_host_name and dns_domain, which turn a failed read into an absent
 * value, and set_fqdn_hostname can later join them. The JSON forms all go through for_each_member,
 * so they share one list of keys.
 */
#include "agent_types/host_info.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.hpp"
#include "support/text.hpp"

namespace agent_types {

std::expected<std::string, support::IoError> system_host_name() {
    long max = ::sysconf(_SC_HOST_NAME_MAX);
    // sysconf gives -1 when it has no limit to report; the size is then 256. A limit of 64 gives
    // 65 bytes.
    std::size_t size = max > 0 ? static_cast<std::size_t>(max) + 1 : 256;
    std::vector<char> buffer(size, '\0');
    if (::gethostname(buffer.data(), buffer.size()) != 0) return std::unexpected(support::IoError::last_os_error());
    // A truncated name may come back without a terminator, so the search stays inside the buffer
    // and its full size is the fallback length.
    const void* zero = std::memchr(buffer.data(), '\0', buffer.size());
    std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer.data()) : buffer.size();
    return std::string(buffer.data(), length);
}

namespace {

std::optional<std::string> lower_host_name(const HostNameSource& source) {
    auto bytes = source();
    if (!bytes) return std::nullopt;
    // The system call returns at most the bytes before the first zero byte;
    // a fed name is held to the same rule.
    std::string name = std::move(*bytes);
    if (auto zero = name.find('\0'); zero != std::string::npos) name.resize(zero);
    // Bytes that are not UTF-8 leave the host name absent instead of being repaired.
    if (!support::is_valid_utf8(name)) return std::nullopt;
    return support::to_lower(name);
}

// The part of `hostname --fqdn` after its first dot, lower-cased.
std::optional<std::string> dns_domain(const support::HostRoot& root) {
    auto output = support::run_command({"hostname", "--fqdn"}, root);
    if (!output) return std::nullopt;
    auto text = support::utf8_text(std::move(output->out));
    if (!text) return std::nullopt;
    std::string_view fqdn = support::trim(*text);
    auto dot = fqdn.find('.');
    // web1.example.com gives example.com, while web1 has no dot and gives no domain. A name whose
    // only dot is its last character gives an empty domain, which set_fqdn_hostname ignores.
    if (dot == std::string_view::npos) return std::nullopt;
    return support::to_lower(fqdn.substr(dot + 1));
}

}  // namespace

HostInfo HostInfo::create(const support::HostRoot& root) { return create(system_host_name, root); }

HostInfo HostInfo::create(const HostNameSource& host_name, const support::HostRoot& root) {
    HostInfo info;
    info.hostname = lower_host_name(host_name);
    info.domain = dns_domain(root);
    return info;
}

void HostInfo::set_fqdn_hostname() {
    if (!hostname || !domain) return;
    std::string_view trimmed = support::trim(*domain);
    if (trimmed.empty()) return;
    // The trimmed view points into domain, not hostname, so growing hostname leaves it valid. web1
    // and example.com become web1.example.com.
    hostname->push_back('.');
    hostname->append(trimmed);
}

namespace {

// A new field must be added here to reach the JSON forms; the order of the calls is the key order
// in write_json and to_ordered_value.
template <class F>
void for_each_member(const HostInfo& h, F&& f) {
    f("hostname", h.hostname);
    f("osVersion", h.osVersion);
    f("domain", h.domain);
    f("architecture", h.architecture);
    f("cpe23Uri", h.cpe23Uri);
    f("ip", h.ip);
    f("agentId", h.agentId);
}

}  // namespace

void HostInfo::write_json(support::JsonWriter& w) const {
    w.begin_object();
    for_each_member(*this, [&](std::string_view key, const std::optional<std::string>& value) { w.field(key, value); });
    w.end_object();
}

std::expected<std::string, support::JsonWriteError> HostInfo::to_json_text() const {
    std::string out;
    support::JsonWriter w(out);
    write_json(w);
    if (auto done = w.finish(); !done) return std::unexpected(done.error());
    return out;
}

nlohmann::json HostInfo::to_value() const {
    nlohmann::json value = nlohmann::json::object();
    for_each_member(*this, [&](std::string_view key, const std::optional<std::string>& member) {
        // Absent members are stored as null, not skipped, so the object has the same keys as the
        // written text.
        value[std::string(key)] = member ? nlohmann::json(*member) : nlohmann::json(nullptr);
    });
    return value;
}

nlohmann::ordered_json HostInfo::to_ordered_value() const {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    for_each_member(*this, [&](std::string_view key, const std::optional<std::string>& member) {
        value[std::string(key)] = member ? nlohmann::ordered_json(*member) : nlohmann::ordered_json(nullptr);
    });
    return value;
}

}  // namespace agent_types
