// The uninstall job: the service hands the removal to a child of its own
// program; any other run deletes its files and ends.
#include <string_view>

#include "agent/config/exe_path.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/self_delete.hpp"
#include "support/command.hpp"
#include "support/fatal.hpp"
#include "support/log.hpp"

namespace agent::jobs::uninstall {

std::expected<void, std::string> run(const UninstallJob&, const config::AgentConfig& config) {
    support::log::info(log_targets::kUninstall, "Uninstalling DIZ Oruzi");
    if (config.is_service_start()) {
        auto exe = config::current_exe();
        if (!exe) return std::unexpected(exe.error().display());
        // Not waited for: the child stops this service as part of its work.
        if (auto started = support::spawn_detached({exe->string(), "--uninstall"}); !started) {
            return std::unexpected(started.error().display());
        }
        return {};
    }
    self_delete::self_delete();
    support::quick_exit(0);
}

}  // namespace agent::jobs::uninstall
