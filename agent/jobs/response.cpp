// The response job: runs the server's script once and posts its result as the
// job's completion, then gives the job slot back to the service loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/extensions/extension_run.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/log_targets.hpp"
#include "agent/jobs/main_channel.hpp"
#include "agent_types/signals.hpp"
#include "support/log.hpp"
#include "support/time.hpp"

namespace agent::jobs::response {

namespace {

using agent_types::signals::ResponseEvent;
using agent_types::signals::WorkerSignal;
using extensions::ExtensionDefinition;
using extensions::ExtensionResult;
using log_targets::kResponse;

// How often the run-time watch looks at the clock; also how long it may
// outlive the run.
constexpr auto kWatchInterval = std::chrono::milliseconds(50);

std::chrono::seconds max_run_time(const config::AgentConfig& config) {
    return extensions::run_time_limit(config.options.max_extension_run_time.value_or(extensions::DEFAULT_MAX_RUN_TIME));
}

ExtensionDefinition definition_of(const ResponseJob& job) {
    ExtensionDefinition definition = ExtensionDefinition::defaults();
    if (job.extension_version) {
        definition.body = job.extension_version->body;
        definition.args = job.extension_version->args;
        definition.globals = job.extension_version->globals;
    }
    return definition;
}

// Asks the run to stop once it has run for more than `limit`; ends as soon
// as `finished` is set.
class RunTimeWatch {
public:
    RunTimeWatch(std::string job_id, std::chrono::seconds limit) {
        thread_ = std::thread([this, job_id = std::move(job_id), limit] {
            const auto started = support::monotonic_now();
            while (!finished_.load()) {
                if (support::monotonic_now() - started > limit) {
                    support::log::warn(kResponse, "Response job {} has exceeded the maximum runtime, stopping it",
                                       job_id);
                    stop_.request_stop();
                    return;
                }
                support::sleep_for(kWatchInterval);
            }
        });
    }
    ~RunTimeWatch() {
        finished_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    RunTimeWatch(const RunTimeWatch&) = delete;
    RunTimeWatch& operator=(const RunTimeWatch&) = delete;

    std::stop_token token() const { return stop_.get_token(); }

private:
    std::stop_source stop_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

ExtensionResult run_script(const ResponseTask& task) {
    const extensions::ExtensionContext context{
        .api_url = task.config.api_url(),
        .authenticator = task.config.authenticator(),
        .proxy = task.config.proxy(),
        .scan_id = std::nullopt,
    };
    // No message sender: `zorv.message` does nothing in a response job.
    extensions::ExtensionRun run = extensions::prepare_extension(context, definition_of(task.job), std::nullopt);
    std::optional<RunTimeWatch> watch;
    try {
        watch.emplace(task.job.id, max_run_time(task.config));
    } catch (const std::system_error& e) {
        // Without a watch the script still runs; it only loses its limit.
        support::log::error(kResponse, "Cannot watch the run time of response job {}: {}", task.job.id, e.what());
    }
    return extensions::run_extension(std::move(run), {.stop = watch ? watch->token() : std::stop_token{}});
}

std::expected<void, support::BoxedError> post_result(const ResponseTask& task, const ExtensionResult& result) {
    auto body = result.write_json();
    if (!body) return std::unexpected(support::BoxedError(body.error()));
    std::lock_guard lock(task.api->mutex);
    auto reply = task.api->client.complete_job_text(task.job.id, *body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) {
        support::log::warn(kResponse, "Server answered the completion of response job {} with status {}",
                           task.job.id, reply->status);
    }
    return {};
}

}  // namespace

void thread_main(ResponseTask task) {
    const ExtensionResult result = run_script(task);
    if (auto posted = post_result(task, result); posted) {
        support::log::info(kResponse, "Completed response job {}", task.job.id);
    } else {
        support::log::error(kResponse, "Unable to execute response job {}: {}", task.job.id, posted.error().display());
    }
    if (auto sent = send_to_main(task.link, WorkerSignal::response(ResponseEvent::Finished)); !sent) {
        support::log::error(kResponse, "Unable to send response completion signal: {}", sent.error().display());
    }
}

}  // namespace agent::jobs::response
