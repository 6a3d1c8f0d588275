#include "agent_web/trust_data.hpp"

// The agent itself carries no extra anchors or logs; a test executable links
// its own definitions of these two, which take the place of these.
namespace agent_web::trust_data {

[[gnu::weak]] const std::vector<std::string_view>& extra_root_certificates() {
    static const std::vector<std::string_view> none;
    return none;
}

[[gnu::weak]] const std::vector<CtLogEntry>& extra_ct_logs() {
    static const std::vector<CtLogEntry> none;
    return none;
}

}  // namespace agent_web::trust_data
