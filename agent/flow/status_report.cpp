// The survey status reports: while a scan runs, the loop tells the server how
// far it got, and the server's replies steer the scan (the extensions to run,
// the upload approval, a cancel).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/flow/heartbeat.hpp"
#include "agent/json_error.hpp"
#include "agent/metrics.hpp"
#include "agent_types/signals.hpp"
#include "platforms/linux/system_usage.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace agent::flow {

namespace survey_status_update {
namespace {

using nlohmann::json;

constexpr std::string_view TARGET = "agent::flow::survey_status_update";
constexpr int TRIES = 3;
// Try n waits n times this long first (0, 10, 20 s).
constexpr std::chrono::seconds RETRY_STEP{10};

using StepEntry = std::pair<std::uint32_t, std::string>;

// One report as built before its tries; every try sends the same text.
struct Report {
    // The body written out, or why it cannot be (text that is not UTF-8).
    std::expected<std::string, JsonError> body;
    api::CallerHeaders headers;
    bool batch = false;
    // The step entries a batch took from the queue, oldest first: they go
    // back to the front of the queue when the batch does not get through.
    std::vector<StepEntry> entries;
};

json system_information() { return agent::metrics::AgentMetrics::serialize(linux_survey::system_usage()); }

template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

bool report_due(const AgentFlow& flow) {
    if (!flow.activity->job_running()) return false;
    return heartbeat_due(flow) || (flow.status == SurveyStatus::StartingUp && flow.step.has_value());
}

// "status", "total", "completed" and "step" of the survey as it stands.
json progress_fields(const AgentFlow& flow) {
    json body = json::object();
    body["status"] = std::string(survey_status_text(flow.status));
    body["total"] = or_null(flow.total);
    body["completed"] = or_null(flow.completed);
    body["step"] = or_null(flow.step);
    return body;
}

// Whole seconds since the survey was dispatched; null when unknown.
json elapsed_seconds(const AgentFlow& flow) {
    if (!flow.scan_started) return json(nullptr);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(support::monotonic_now() - *flow.scan_started);
    return json(static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0)));
}

std::expected<std::string, JsonError> write_body(const json& body) {
    auto text = support::to_json_text(body);
    if (!text) return std::unexpected(JsonError::from_write_error(text.error()));
    return std::move(*text);
}

Report build_report(AgentFlow& flow) {
    Report report;
    json body;
    if (!flow.step_updates.empty() && flow.status != SurveyStatus::StartingUp) {
        support::log::debug(TARGET, "Sending batch update ({} items)", flow.step_updates.size());
        report.batch = true;
        report.entries.assign(std::make_move_iterator(flow.step_updates.begin()),
                              std::make_move_iterator(flow.step_updates.end()));
        flow.step_updates.clear();
        body = json::array();
        for (const auto& [number, name] : report.entries) {
            json entry = json::object();
            entry["status"] = "Running";
            entry["total"] = or_null(flow.total);
            entry["completed"] = number;
            entry["step"] = name;
            entry["systemInformation"] = system_information();
            body.push_back(std::move(entry));
        }
    } else {
        support::log::debug(TARGET, "Sending {} heartbeat for {}", survey_status_text(flow.status),
                            support::debug_optional(flow.step));
        body = json::object();
        switch (flow.status) {
            case SurveyStatus::StartingUp:
            case SurveyStatus::StartingUpRts:
                support::log::debug(TARGET, "Sending initial heartbeat");
                report.headers.emplace_back("replytype", "started");
                body["version"] = std::string(api::API_VERSION);
                body["hostname"] = flow.hostname;
                body["systemInformation"] = system_information();
                break;
            case SurveyStatus::Running:
            case SurveyStatus::Waiting:
                body = progress_fields(flow);
                body["systemInformation"] = system_information();
                break;
            case SurveyStatus::RunningRts:
            case SurveyStatus::WaitingRts:
                break;
            case SurveyStatus::ReadyToSend:
                support::log::debug(TARGET, "Sending completed message to API");
                report.headers.emplace_back("replytype", "completed");
                body = progress_fields(flow);
                body["elapsed"] = elapsed_seconds(flow);
                break;
            case SurveyStatus::ReadyToSendRts:
                support::log::debug(TARGET, "Sending completed message to API");
                report.headers.emplace_back("replytype", "completed");
                break;
        }
    }
    if (flow.authenticator) report.headers.emplace_back("authenticator", *flow.authenticator);
    if (flow.scan_id) report.headers.emplace_back("scanid", *flow.scan_id);
    report.body = write_body(body);
    return report;
}

// Puts the entries of a batch that did not get through back in front of
// anything queued since, oldest first.
void requeue(AgentFlow& flow, Report& report) {
    flow.step_updates.insert(flow.step_updates.begin(), std::make_move_iterator(report.entries.begin()),
                             std::make_move_iterator(report.entries.end()));
    report.entries.clear();
}

bool starting_up(SurveyStatus status) {
    return status == SurveyStatus::StartingUp || status == SurveyStatus::StartingUpRts;
}

bool waiting(SurveyStatus status) { return status == SurveyStatus::Waiting || status == SurveyStatus::WaitingRts; }

// The reply's effects. A reply outside 2xx other than 409 is a refusal: it
// moves nothing. False when the refusal counts as a failed try (the first
// report, whose reply carries the extensions).
bool apply_reply(AgentFlow& flow, Report& report, const api::Reply& reply) {
    const int code = reply.status;
    support::log::trace(TARGET, "Survey response from API: {}", code);
    const bool refused = (code < 200 || code > 299) && code != 409;
    if (starting_up(flow.status)) {
        if (refused) return false;
        if (flow.status == SurveyStatus::StartingUpRts) {
            flow.status = SurveyStatus::RunningRts;
        } else {
            // A body that is not UTF-8 delivers no extensions.
            std::optional<std::string> extensions;
            if (support::is_valid_utf8(reply.body)) extensions = reply.body;
            broadcast_signal(flow.hub, WorkerSignal::loaded_extensions(std::move(extensions)));
            flow.status = SurveyStatus::Running;
        }
    } else if (report.batch) {
        if (refused) {
            support::log::warn(TARGET, "Status update refused by the server: HTTP {}", code);
            requeue(flow, report);
        } else if (waiting(flow.status) && code == 200) {
            broadcast_signal(flow.hub, WorkerSignal::perform_upload());
        }
    } else {
        switch (flow.status) {
            case SurveyStatus::Waiting:
            case SurveyStatus::WaitingRts:
                if (code == 200) broadcast_signal(flow.hub, WorkerSignal::perform_upload());
                break;
            case SurveyStatus::ReadyToSend:
            case SurveyStatus::ReadyToSendRts:
                if (refused) {
                    // Sent again at the next heartbeat interval.
                    support::log::warn(TARGET, "Status update refused by the server: HTTP {}", code);
                } else {
                    flow.status = flow.status == SurveyStatus::ReadyToSend ? SurveyStatus::Waiting
                                                                           : SurveyStatus::WaitingRts;
                }
                break;
            default:
                break;
        }
    }
    if (code == 409) {
        broadcast_signal(flow.hub, WorkerSignal::stop());
        flow.activity->end_job();
    }
    return true;
}

}  // namespace
}  // namespace survey_status_update

void send_survey_status(AgentFlow& flow) {
    namespace ssu = survey_status_update;
    if (!ssu::report_due(flow)) return;
    ssu::Report report = ssu::build_report(flow);
    const std::string_view shown = survey_status_text(flow.status);
    for (int n = 0; n < ssu::TRIES; ++n) {
        support::log::trace(ssu::TARGET, "Sending survey heartbeat {}", shown);
        // The wait is taken without the client lock.
        support::sleep_for(n * ssu::RETRY_STEP);
        std::optional<std::string> failure;
        {
            std::lock_guard lock(flow.api->mutex);
            if (!report.body) {
                failure = report.body.error().display();
            } else if (auto reply = flow.api->client.post_progress(*report.body, report.headers); !reply) {
                failure = reply.error().display();
            } else if (!ssu::apply_reply(flow, report, *reply)) {
                failure = "HTTP status " + std::to_string(reply->status);
            }
        }
        if (failure) {
            support::log::error(ssu::TARGET, "Could not send status update (retry {}/{}): {}", n + 1, ssu::TRIES,
                                *failure);
            continue;
        }
        if (n > 0) support::log::info(ssu::TARGET, "Status update sent on retry #{}", n);
        return;
    }
    if (report.batch) ssu::requeue(flow, report);
    support::log::warn(ssu::TARGET, "Could not send status (retry count reached): cancelling in progress jobs");
    broadcast_signal(flow.hub, WorkerSignal::stop());
    flow.activity->end_job();
}

}  // namespace agent::flow
