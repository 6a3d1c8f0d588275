/*
 * Drives verify_api_url through a scripted probe and checks both what the function returns and
 * which addresses it tried. The tests pin down a sequence of up to three candidates: the
 * normalised text, that text with an https scheme, and the https form with the domain suffix
 * appended. A true answer ends the sequence, while false or an error moves on to the next
 * candidate. The probe object keeps the script and the record, so each scenario uses a fresh one.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "agent/config/instance_address.hpp"
#include "agent/config/verify_api_url.hpp"
#include "support/testing/expected_matchers.hpp"

namespace agent::config {
namespace {

using support::testing::IsErrWith;
using support::testing::IsOkAnd;
using ProbeAnswer = std::expected<bool, support::BoxedError>;

// Held as a std::string so that expected addresses can be joined with +.
const std::string VERIFY_D(MAKER_DOMAIN_SUFFIX);

// Answers the probes in order (false once the script runs out) and records the candidates.
struct VerifyScriptedProbe {
    std::deque<ProbeAnswer> answers;
    std::vector<std::string> candidates;
    std::vector<std::optional<std::string>> proxies;

    StatusProbe seam() {
        // The lambda captures `this`, so the probe object must stay in place for as long as the
        // returned function is used.
        return [this](const AgentConfig& config, std::string_view candidate,
                      const std::optional<std::string>& proxy) -> ProbeAnswer {
            EXPECT_EQ(config.agent_id, "0f3a");
            candidates.emplace_back(candidate);
            proxies.push_back(proxy);
            if (answers.empty()) return false;
            // Moved out before pop_front, which destroys the front element.
            ProbeAnswer next = std::move(answers.front());
            answers.pop_front();
            return next;
        };
    }
};

AgentConfig verify_config() {
    AgentConfig c;
    c.agent_id = "0f3a";
    return c;
}

// A failed probe differs from a false answer: it carries a text that verify_api_url may hand back
// to its caller.
ProbeAnswer probe_failure(std::string text) { return std::unexpected(support::BoxedError::message(std::move(text))); }

TEST(VerifyApiUrl, FirstAnswerReturnsTheTextAsTyped) {
    VerifyScriptedProbe probe;
    probe.answers = {true};
    const std::string typed = "  HTTPS://Acme.Example:8443// ";
    // The result keeps the blanks, capitals and slashes of the input, although the probe saw the
    // trimmed, lower-case form without trailing slashes.
    EXPECT_THAT(verify_api_url(verify_config(), typed, "proxy.local:3128", probe.seam()), IsOkAnd(typed));
    EXPECT_EQ(probe.candidates, std::vector<std::string>{"https://acme.example:8443"});
    EXPECT_EQ(probe.proxies, std::vector<std::optional<std::string>>{"proxy.local:3128"});
}

// The script stays empty, so each probe answers false and the full sequence is recorded.
TEST(VerifyApiUrl, ProbeOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> probes;  // all answer false
    };
    const std::vector<Case> cases = {
        {"http://acme", {"http://acme", "https://acme", "https://acme" + VERIFY_D}},
        // Only the scheme changes, not every "http" in the text.
        {"http://httpbin.corp/http", {"http://httpbin.corp/http", "https://httpbin.corp/http",
                                       "https://httpbin.corp/http" + VERIFY_D}},
        {"acme", {"acme", "https://acme", "https://acme" + VERIFY_D}},
        {"https://h:8443/", {"https://h:8443", "https://h:8443", "https://h:8443" + VERIFY_D}},
        {"https://x" + VERIFY_D, {"https://x" + VERIFY_D, "https://x" + VERIFY_D, "https://x" + VERIFY_D}},
        {"ftp://h", {"ftp://h", "https://ftp://h", "https://ftp://h" + VERIFY_D}},
    };
    for (const auto& c : cases) {
        VerifyScriptedProbe probe;
        EXPECT_THAT(verify_api_url(verify_config(), c.text, std::nullopt, probe.seam()),
                    IsErrWith(::testing::StrEq("Cannot reach a valid ZORV instance")))
            << c.text;
        EXPECT_EQ(probe.candidates, c.probes) << c.text;
    }
}

TEST(VerifyApiUrl, LaterProbesReturnTheirCandidate) {
    VerifyScriptedProbe second;
    second.answers = {false, true};
    EXPECT_THAT(verify_api_url(verify_config(), "HTTP://Acme/", std::nullopt, second.seam()),
                IsOkAnd(std::string("https://acme")));
    VerifyScriptedProbe third;
    // Errors from the first two probes do not stop the third from being tried.
    third.answers = {probe_failure("first"), probe_failure("second"), true};
    EXPECT_THAT(verify_api_url(verify_config(), "acme", std::nullopt, third.seam()),
                IsOkAnd("https://acme" + VERIFY_D));
    EXPECT_EQ(third.candidates.size(), 3u);
}

TEST(VerifyApiUrl, OnlyTheLastProbesFailureComesBack) {
    VerifyScriptedProbe probe;
    probe.answers = {probe_failure("first"), probe_failure("second"), probe_failure("third")};
    EXPECT_THAT(verify_api_url(verify_config(), "acme", std::nullopt, probe.seam()),
                IsErrWith(::testing::StrEq("third")));
    VerifyScriptedProbe unlike;
    // A final false gives the general message, even though earlier probes failed with texts of
    // their own.
    unlike.answers = {probe_failure("first"), probe_failure("second"), false};
    EXPECT_THAT(verify_api_url(verify_config(), "acme", std::nullopt, unlike.seam()),
                IsErrWith(::testing::StrEq("Cannot reach a valid ZORV instance")));
}

}  // namespace
}  // namespace agent::config
