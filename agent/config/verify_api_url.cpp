/*
 * Turns a typed server address into one that answers, by probing up to three increasingly altered
 * candidates and stopping at the first success. One string is edited in place, so each step builds
 * on the one before.
 */
#include "agent/config/verify_api_url.hpp"

#include "agent/api/api_status.hpp"
#include "agent/config/instance_address.hpp"
#include "support/text.hpp"

namespace agent::config {

const StatusProbe& api_status_probe() {
    static const StatusProbe probe = [](const AgentConfig& config, std::string_view candidate,
                                        const std::optional<std::string>& proxy) {
        return api::check_api_status(config, candidate, proxy);
    };
    return probe;
}

std::expected<std::string, support::BoxedError> verify_api_url(const AgentConfig& config, std::string_view text,
                                                                const std::optional<std::string>& proxy,
                                                                const StatusProbe& probe) {
    std::string candidate = support::to_lower(support::trim(text));
    while (candidate.ends_with('/')) candidate.pop_back();
    // A probe error counts as no answer here and at the second probe, so an unreachable guess does
    // not end the search.
    if (auto answered = probe(config, candidate, proxy); answered && *answered) return std::string(text);

    // Only the scheme changes: "http://httpbin.corp" must not become "https://httpsbin.corp".
    if (candidate.starts_with("http:")) candidate.insert(4, "s");
    if (!candidate.starts_with("https://")) candidate.insert(0, "https://");
    if (auto answered = probe(config, candidate, proxy); answered && *answered) return candidate;

    if (!candidate.ends_with(MAKER_DOMAIN_SUFFIX)) candidate += MAKER_DOMAIN_SUFFIX;
    auto answered = probe(config, candidate, proxy);
    if (!answered) return std::unexpected(std::move(answered.error()));
    if (*answered) return candidate;
    return std::unexpected(support::BoxedError::message("Cannot reach a valid ZORV instance"));
}

}  // namespace agent::config
