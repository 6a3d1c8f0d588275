#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/base64.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/test_support.hpp"

namespace {

// The executable under test; the library is always this build tree's.
const std::string& AGENT = support::testing::agent_exe();

// The base64 body of the first certificate of a PEM file, without line breaks.
std::string pem_body(const std::string& pem) {
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const auto start = pem.find(begin);
    const auto end = pem.find("-----END CERTIFICATE-----");
    std::string out;
    if (start == std::string::npos || end == std::string::npos) return out;
    for (std::size_t i = start + begin.size(); i < end; ++i) {
        if (pem[i] != '\n' && pem[i] != '\r') out.push_back(pem[i]);
    }
    return out;
}

TEST(ShippedTrust, AgentCarriesNoTestAnchor) {
    const std::string ca_pem = support::testing::slurp(std::string(ZORV_TEST_PKI_DIR) + "/ca.pem");
    const std::string body = pem_body(ca_pem);
    ASSERT_GT(body.size(), 200u);
    const std::string der = support::base64_decode(body).value();
    // The executable and the library it takes the client and its store from.
    for (const std::string& path : {AGENT, std::string(ZORV_BINARY_DIR "/agent_web/libagent_web.a")}) {
        const std::string bytes = support::testing::slurp(path);
        ASSERT_GT(bytes.size(), 100000u) << path;
        EXPECT_EQ(bytes.find(der), std::string::npos) << path;
        // The store is kept as PEM text: no line of the test CA's PEM either.
        EXPECT_EQ(bytes.find(body.substr(0, 64)), std::string::npos) << path;
        EXPECT_EQ(bytes.find(body.substr(body.size() - 64)), std::string::npos) << path;
    }
    // Control: the library does hold the packaged roots in that form.
    const std::string lib = support::testing::slurp(ZORV_BINARY_DIR "/agent_web/libagent_web.a");
    std::size_t roots = 0, found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
        const std::string root = pem_body(support::testing::slurp(entry.path()));
        ++roots;
        if (!root.empty() && lib.find(root.substr(0, 64)) != std::string::npos) ++found;
    }
    EXPECT_GT(roots, 0u);
    EXPECT_EQ(found, roots);
}

}  // namespace
