#include "agent/host_statics.hpp"

#include "platforms/linux/os_description.hpp"

namespace agent {

std::string compute_platform_name(const support::HostRoot& root) {
    return "linux" + std::to_string(linux_survey::machine_bits(root));
}

// The osVersion text of the host description. Only that text is needed, so
// the host name and domain (which would start `hostname --fqdn`) are not read.
std::string compute_os_release(const support::HostRoot& root) {
    std::string text = linux_survey::describe_os(root).osVersion;
    return text.empty() ? std::string("(unknown)") : text;
}

const std::string& platform_name() {
    static const std::string value = compute_platform_name();
    return value;
}

const std::string& OS_RELEASE() {
    static const std::string value = compute_os_release();
    return value;
}

}  // namespace agent
