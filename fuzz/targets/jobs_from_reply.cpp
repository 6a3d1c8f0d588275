// A heartbeat reply: the first byte picks the status (bits 1-3) and whether
// versioning is allowed (bit 0); the rest is the body. So '0' is 200 with
// versioning off, '1' 200 with it on, '2'/'3' 204, '4'/'5' 401, '6'/'7' 402,
// '8'/'9' 502, ':'/';' 500, '<'/'=' 302, '>'/'?' 404.
#include <array>

#include "agent/jobs/agent_job.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(jobs_from_reply)(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<std::uint32_t, 8> statuses{200, 204, 401, 402, 502, 500, 302, 404};
    const std::uint32_t status = statuses[(data[0] >> 1) % statuses.size()];
    const bool versioning_allowed = (data[0] & 1) != 0;
    constexpr std::string_view own_version = "own";
    const auto reply =
        agent::jobs::jobs_from_reply(status, zorv::fuzz::as_text(data + 1, size - 1), versioning_allowed, own_version);
    if (!reply) {
        (void)reply.error().display();
        (void)reply.error().debug();
        return 0;
    }
    // Only 200 and 401 give jobs; an update comes alone, for another version.
    if (status != 200 && status != 401 && !reply->jobs.empty()) __builtin_trap();
    for (const auto& job : reply->jobs) {
        (void)job.display_name();
        if (job.kind() == agent::jobs::AgentJob::Kind::Update) {
            if (!versioning_allowed || reply->jobs.size() != 1) __builtin_trap();
            if (job.as<agent::jobs::UpdateJob>().version == own_version) __builtin_trap();
        }
    }
    return 0;
}
