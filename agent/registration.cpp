/*
 * Builds the registration message for the server, sends it once at the start, and decides whether
 * this copy may go on. register_at_start works out from two checks of the host whether this copy
 * is a duplicate, hands that to registration_request so that the server hears of it, and uses it
 * again after the send to choose between going on and removing this copy's files. One host root is
 * passed down to the checks, the description and the removals, so a prefixed root redirects the
 * whole flow.
 */
#include "agent/registration.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "agent/api/api_client.hpp"
#include "agent/api/local_ip.hpp"
#include "agent/api/request.hpp"
#include "agent/config/exe_path.hpp"
#include "agent/fatal.hpp"
#include "agent/self_delete.hpp"
#include "platforms/linux/install/install.hpp"
#include "platforms/linux/os_description.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace agent::registration {

namespace {

namespace fs = std::filesystem;
namespace install = linux_survey::install;

constexpr std::string_view TARGET = "agent";
constexpr std::string_view DUPLICATE = "DIZ Oruzi already installed and running";
// A unit file larger than this is not ours.
constexpr std::uint64_t UNIT_READ_LIMIT = 1 << 20;

// A relative path names a file under the working directory.
fs::path absolute_or_same(const fs::path& path) {
    // With an error code the lookup of the working directory reports its failure instead of
    // throwing; the path is then used as it was given.
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    return ec ? path : out;
}

void remove_or_keep(const fs::path& path, bool removable, const support::HostRoot& root) {
    if (removable) {
        self_delete::remove_path(root.path(path));
        return;
    }
    support::log::error(TARGET, "Not removing {}: it belongs to the running service",
                        support::utf8_lossy(path.native()));
}

// Removes the copy's executable, then its database, each only when it is not
// the running service's own.
[[nodiscard]] std::expected<void, support::BoxedError> remove_duplicate(const config::AgentConfig& config,
                                                                        const support::HostRoot& root) {
    // An unknown program path ends the function before either file is touched, whereas an
    // unreadable unit only leads to two files being kept.
    auto exe = config::current_exe();
    if (!exe) return std::unexpected(support::BoxedError(std::move(exe.error())));
    const fs::path executable = absolute_or_same(*exe);
    const fs::path database = absolute_or_same(config.database_path());

    // An unreadable unit names nothing, so both files stay.
    const auto unit = support::read_host_text(root.path(fs::path(std::string(install::SYSTEMD_UNIT_PATH))),
                                              UNIT_READ_LIMIT);
    const install::RemovableOwnFiles removable =
        unit ? install::removable_beside_service(*unit, executable, database, root) : install::RemovableOwnFiles{};
    // Both verdicts were reached before the first removal, so deleting the executable cannot
    // change the answer for the database.
    remove_or_keep(executable, removable.executable, root);
    remove_or_keep(database, removable.database, root);
    return {};
}

}  // namespace

api::ApiRequest registration_request(const config::AgentConfig& config, bool duplicate,
                                     const support::HostRoot& root) {
    agent_types::HostInfo host = linux_survey::os_description(root);
    // This call and the next one change host in place, so they have to come before it is moved
    // into the request.
    api::local_ip_for_url(config.api_url().value_or(""), host, root);
    host.set_fqdn_hostname();

    api::ApiRequest request;
    request.hostInfo = std::move(host);
    request.token = config.agent_id;
    request.serverKey = config.server_key();
    request.friendlyName = config.friendly_name();
    request.authenticator = config.authenticator();
    // Taken from the start options and not from the check of the host: a copy started by hand
    // beside the service sends false here together with the duplicate error.
    request.isInstalled = config.options.service || config.options.fake_service;
    if (duplicate) request.error = std::string(DUPLICATE);
    return request;
}

std::expected<StartRegistration, support::BoxedError> register_at_start(const config::AgentConfig& config,
                                                                        const support::HostRoot& root) {
    const bool installed = install::is_installed(root);
    const bool running = install::service_running(root);
    // Both are needed: beside a service that is installed but stopped, this copy goes on with its
    // start.
    const bool duplicate = installed && running;

    auto client = api::ApiClient::create(config.clone(), std::nullopt, root);
    if (!client) fatal_stop("Cannot create API client: " + client.error().display());

    const api::ApiRequest request = registration_request(config, duplicate, root);
    support::log::info(TARGET, "Attempting to register with API");
    // Any answer of the server will do: only a request that fails is reported.
    if (auto reply = client->register_agent(request); !reply) {
        // A failed send changes only the log line. A duplicate still goes on to the removal, and
        // any other copy continues without being registered.
        if (duplicate)
            support::log::error(TARGET, "Unable to inform API an DIZ oruzi is already installed and running: {}",
                                reply.error().display());
        else
            support::log::error(TARGET, "Unable to register with the API: {}", reply.error().display());
    }
    if (!duplicate) return StartRegistration::Continue;

    support::log::error(TARGET, "{}", DUPLICATE);
    if (auto removed = remove_duplicate(config, root); !removed) return std::unexpected(std::move(removed.error()));
    return StartRegistration::DuplicateRemoved;
}

}  // namespace agent::registration
