// The s3rver fixture itself, checked with curl under the real S3 names: what
// a PUT stores (virtual-host and path style, keys that need decoding), S3's
// XML error for a bucket it does not have, and the China endpoint variant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/s3rver.hpp"

// Named (not anonymous): test files share unity batches.
namespace rig_s3rver_self_test {

using ::testing::HasSubstr;

struct CurlResult {
    std::string status;  // the HTTP code, or "000" when nothing came back
    std::string body;
    std::string err;
};

// `curl -T file` to `url`, connected to the fixture whatever the URL's host,
// trusting the test CA only.
CurlResult curl_put(const rig::S3rver& s3, const std::string& url, const std::filesystem::path& file) {
    const support::testing::TempDir dir;
    const auto body = dir / "body";
    auto out = support::run_command(
        {"/usr/bin/curl", "-sS", "-T", file.native(), "-H", "x-amz-acl: bucket-owner-full-control", "-H", "Expect:",
         "--cacert", rig::pki("ca.pem"), "--connect-to", "::127.0.0.1:" + std::to_string(s3.port()), "-o",
         body.native(), "-w", "%{http_code}", url},
        support::HostRoot::real(), support::DEFAULT_OUTPUT_LIMIT,
        support::CommandDeadline{std::chrono::seconds(60), std::chrono::seconds(5)});
    if (!out) return {"", "", out.error().display()};
    return {out->out, support::testing::slurp(body), out->err};
}

class S3rverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = rig::s3rver_unavailable()) FAIL() << *reason;
    }
    support::testing::TempDir dir;
};

TEST_F(S3rverFixture, PutsAreStoredUnderTheirDecodedKey) {
    rig::S3rver s3;
    std::string content;
    for (int i = 0; i < 100000; ++i) content += static_cast<char>(i * 13 % 256);
    const auto file = dir.write("content", content);
    struct Case {
        const char* url;
        const char* key;
    };
    const std::vector<Case> cases{
        {"https://b.s3.eu-west-1.amazonaws.com/plain.bin", "plain.bin"},
        {"https://b.s3.us-east-1.amazonaws.com/dir/sub/x", "dir/sub/x"},
        {"https://s3.eu-west-1.amazonaws.com/b/path-style", "path-style"},
        {"https://b.s3.eu-west-1.amazonaws.com/a%20b%23c%C3%BC", "a b#c\xC3\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto r = curl_put(s3, c.url, file);
        EXPECT_EQ(r.status, "200") << r.err << r.body;
        const auto stored = s3.object("b", c.key);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(*stored, content);
    }
    EXPECT_FALSE(s3.object("b", "never-put").has_value());
}

TEST_F(S3rverFixture, AMissingBucketIsS3sXmlError) {
    rig::S3rver s3;
    const auto r = curl_put(s3, "https://nob.s3.eu-west-1.amazonaws.com/k", dir.write("f", "x"));
    EXPECT_EQ(r.status, "404");
    EXPECT_THAT(r.body, HasSubstr("<Code>NoSuchBucket</Code>"));
    EXPECT_FALSE(s3.object("nob", "k").has_value());
}

TEST_F(S3rverFixture, ChinaEndpointServesItsVirtualHostsAndKeepsDataWhereAsked) {
    const support::testing::TempDir data;
    rig::S3rver s3({.data_dir = data.path(), .service_endpoint = "amazonaws.com.cn"});
    const auto r = curl_put(s3, "https://b.s3.cn-north-1.amazonaws.com.cn/k", dir.write("f", "china"));
    EXPECT_EQ(r.status, "200") << r.err << r.body;
    EXPECT_EQ(s3.object("b", "k"), "china");
    EXPECT_EQ(support::testing::slurp(data / "b" / "k._S3rver_object"), "china");
}

TEST_F(S3rverFixture, TwoServersAreApartAndStopWithTheirObject) {
    pid_t pid = -1;
    {
        rig::S3rver one;
        rig::S3rver two;
        EXPECT_NE(one.port(), two.port());
        EXPECT_EQ(curl_put(one, "https://b.s3.eu-west-1.amazonaws.com/k", dir.write("f", "1")).status, "200");
        EXPECT_TRUE(one.object("b", "k").has_value());
        EXPECT_FALSE(two.object("b", "k").has_value());
        pid = one.pid();
    }
    EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace rig_s3rver_self_test
