/*
 * Checks how url_from_cname turns a configured instance address into a URL, which getaddrinfo
 * codes count as a missing name, and what the system resolver says about local names. The
 * rewriting tests pass in a table-driven resolver, so each case chooses the lookup result and then
 * checks the recorded questions. The maker's domain is appended to a host not already under it
 * when the lookup says "not known" or gives no address; a temporary failure leaves the host alone.
 * The last test uses the real resolver.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/instance_address.hpp"
#include "support/testing/expected_matchers.hpp"

namespace agent::config {
namespace {

using support::testing::IsOkAnd;

const std::string CNAME_D(MAKER_DOMAIN_SUFFIX);

// Answers from a table (unlisted hosts are "not known") and records each question.
struct CnameResolver {
    std::map<std::string, HostLookup> answers;
    std::vector<std::pair<std::string, std::string>> asked;

    // The returned callable captures this, so the CnameResolver must outlive it and stay where it
    // is. The question is recorded before the table is searched, so an unlisted host counts as
    // asked too.
    HostResolver seam() {
        return [this](const std::string& host, const std::string& port) -> HostLookup {
            asked.emplace_back(host, port);
            const auto it = answers.find(host);
            if (it == answers.end()) return std::unexpected(LookupFailure::NotKnown);
            return it->second;
        };
    }
};

const HostLookup CNAME_KNOWN = std::vector<std::string>{"192.0.2.7"};
const HostLookup CNAME_NOT_KNOWN = std::unexpected(LookupFailure::NotKnown);
const HostLookup CNAME_TEMPORARY = std::unexpected(LookupFailure::TemporaryFailure);

TEST(InstanceAddress, MakerDomainFormsComeFromOneText) {
    EXPECT_EQ(std::string(".") + std::string(MAKER_DOMAIN), MAKER_DOMAIN_SUFFIX);
    EXPECT_FALSE(MAKER_DOMAIN.starts_with("."));
    EXPECT_NE(MAKER_DOMAIN.find('.'), std::string_view::npos);
}

TEST(InstanceAddress, NormalisesThroughTheResolver) {
    struct Case {
        std::string text;
        std::optional<HostLookup> lookup;  // absent: the resolver must not be asked
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"acme", CNAME_NOT_KNOWN, "https://acme" + CNAME_D + ":443"},
        {"10.0.0.5/api", CNAME_KNOWN, "https://10.0.0.5:443"},
        {"acme:8443", std::nullopt, "acme:8443"},
        {"http://h:80", CNAME_KNOWN, "http://h:443"},
        {"https://h:8443", CNAME_NOT_KNOWN, "https://h" + CNAME_D + ":8443"},
        {"HTTPS://ACME", CNAME_NOT_KNOWN, "https://acme" + CNAME_D + ":443"},
        {"http://[::1]:8080/x", CNAME_KNOWN, "http://[::1]:8080"},
        {"https://x" + CNAME_D + "/p", CNAME_NOT_KNOWN, "https://x" + CNAME_D + "/p"},
        {"https://h:99999", std::nullopt, "https://h:99999"},
        {"https://h", CNAME_TEMPORARY, "https://h"},
        // More of the same rules.
        {"10.0.0.5:8443", CNAME_KNOWN, "https://10.0.0.5:8443"},  // no scheme: a scheme starts with a letter
        {"https://h:443/api?q#f", CNAME_KNOWN, "https://h:443"},
        {"http://h", CNAME_KNOWN, "http://h:443"},
        {"http://h:8080", CNAME_KNOWN, "http://h:8080"},
        {"https://h", std::vector<std::string>{}, "https://h" + CNAME_D + ":443"},  // no address: not known
        {"acme", CNAME_TEMPORARY, "https://acme"},
        {"https://ACME" + CNAME_D + ":8443/P", CNAME_NOT_KNOWN, "https://ACME" + CNAME_D + ":8443/P"},
        {std::string("https://") + std::string(MAKER_DOMAIN), CNAME_NOT_KNOWN,
         std::string("https://") + std::string(MAKER_DOMAIN)},
        {"https://u:p@h:8443/x", CNAME_NOT_KNOWN, "https://h" + CNAME_D + ":8443"},
        {"ftp://h", CNAME_NOT_KNOWN, "ftp://h" + CNAME_D + ":443"},
        {"mailto:x@h", std::nullopt, "mailto:x@h"},
        {"https://s\xC3\xA9rver", std::nullopt, "https://s\xC3\xA9rver"},
        {"", std::nullopt, "https://"},
        {"file:///etc/hosts", std::nullopt, "file:///etc/hosts"},
    };
    for (const auto& c : cases) {
        CnameResolver resolver;
        const bool asks = c.lookup.has_value();
        if (asks) {
            // A known or temporary case whose host were asked in a spelling outside this list
            // would be answered NotKnown, and the suffix would show up in its result.
            for (const std::string& host : {std::string("acme"), std::string("10.0.0.5"), std::string("h"),
                                            std::string("::1"), "x" + CNAME_D, "acme" + CNAME_D,
                                            std::string(MAKER_DOMAIN)}) {
                resolver.answers.emplace(host, *c.lookup);
            }
        }
        EXPECT_EQ(url_from_cname(c.text, resolver.seam()), c.expected) << c.text;
        // One question per address: the name with the suffix appended is not looked up again.
        EXPECT_EQ(resolver.asked.size(), asks ? 1u : 0u) << c.text;
    }
}

TEST(InstanceAddress, ResolverIsAskedForTheBareHostOnPortOne) {
    CnameResolver resolver;
    resolver.answers.emplace("::1", CNAME_KNOWN);
    // The literal is shortened before the lookup, so 0:0::1 is asked as ::1 without its brackets,
    // and host names are lowered likewise. Acme.Example is unlisted and so not known; the dot in
    // it does not keep the suffix off.
    EXPECT_EQ(url_from_cname("http://[0:0::1]:8080/x", resolver.seam()), "http://[::1]:8080");
    EXPECT_EQ(url_from_cname("https://Acme.Example", resolver.seam()), "https://acme.example" + CNAME_D + ":443");
    const std::vector<std::pair<std::string, std::string>> expected = {{"::1", "1"}, {"acme.example", "1"}};
    EXPECT_EQ(resolver.asked, expected);
}

// Only a definite "no such name" appends the maker's domain: while DNS is down
// the configured address must stay what it is.
TEST(InstanceAddress, OnlyADefiniteNoSuchNameCountsAsNotKnown) {
    EXPECT_EQ(lookup_failure_of(EAI_NONAME), LookupFailure::NotKnown);
    EXPECT_EQ(lookup_failure_of(EAI_NODATA), LookupFailure::NotKnown);
    // EAI_FAIL belongs here too: a lookup that failed for good still does not say that the name is
    // missing.
    for (const int code : {EAI_AGAIN, EAI_FAIL, EAI_SYSTEM, EAI_MEMORY, EAI_SERVICE, EAI_FAMILY}) {
        EXPECT_EQ(lookup_failure_of(code), LookupFailure::TemporaryFailure) << code;
    }
}

// The real resolver only on names /etc/hosts answers and on literals: no query leaves the host.
TEST(InstanceAddress, SystemResolverAnswersLocalNames) {
    const auto& resolver = system_resolver();
    EXPECT_THAT(resolver("127.0.0.1", "1"), IsOkAnd(::testing::Contains("127.0.0.1")));
    EXPECT_THAT(resolver("::1", "1"), IsOkAnd(::testing::Contains("::1")));
    EXPECT_THAT(resolver("localhost", "1"), IsOkAnd(::testing::Not(::testing::IsEmpty())));
    // No resolver is passed, so the default one answers. The given port 8080 stays, and the two
    // addresses without a port gain 443.
    EXPECT_EQ(url_from_cname("http://localhost:8080/x"), "http://localhost:8080");
    EXPECT_EQ(url_from_cname("127.0.0.1/api"), "https://127.0.0.1:443");
    EXPECT_EQ(url_from_cname("http://[::1]"), "http://[::1]:443");
}

}  // namespace
}  // namespace agent::config
