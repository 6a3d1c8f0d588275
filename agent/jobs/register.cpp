// The registration job: sent after the server answered a heartbeat with 401.
#include <mutex>
#include <string_view>

#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/registration.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/log.hpp"

namespace agent::jobs::register_job {

std::expected<void, std::string> run(const config::AgentConfig& config, flow::SharedApi& api,
                                     const support::HostRoot& root) {
    const api::ApiRequest request = registration::registration_request(config, false, root);

    // One exchange with the server: the lock is held to the end of the job.
    std::lock_guard lock(api.mutex);
    auto reply = api.client.register_agent(request);
    if (!reply) return std::unexpected(reply.error().display());

    const bool has_authenticator = config.authenticator().has_value();
    if (reply->status == 401 && has_authenticator) {
        // The server refused the authenticator this service was installed with.
        if (auto removed = linux_survey::install::uninstall_service(config.install_options(), root); !removed) {
            return std::unexpected(removed.error().display());
        }
        return {};
    }
    if (has_authenticator) {
        config::AgentConfig without = config;
        without.clear_authenticator();
        if (auto saved = without.save(); !saved) {
            support::log::error(log_targets::kRegister, "Could not re-save config file: {}", saved.error().display());
        }
    }
    return {};
}

}  // namespace agent::jobs::register_job
