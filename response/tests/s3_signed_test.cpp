// Signed S3 uploads against the loopback rig in its S3 mode, which checks
// every request's Signature Version 4 and body digest with botocore (an
// implementation independent of ours). The signed path trusts the host's
// store, pointed at the test CA through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "multi_hasher/multi_hasher.hpp"
#include "response/recovery/s3/s3.hpp"
#include "response/tests/s3_test_support.hpp"
#include "support/testing/test_support.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_signed_tests {

using nlohmann::json;
using response::recovery::upload_s3;
using namespace s3_testing;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::FixedNow;
using support::testing::TempDir;

constexpr std::string_view TARGET = "response::recovery::s3";

std::string slurp(const std::filesystem::path& p) { return support::testing::slurp(p); }

std::vector<std::string> sorted_names(const json& request) {
    auto names = header_names(request);
    std::ranges::sort(names);
    return names;
}

bool warned(const CaptureLog& log, const std::string& text) {
    for (const auto& r : log.records()) {
        if (r.level == Level::Warn && r.target == TARGET && r.message == "S3 upload error: " + text) return true;
    }
    return false;
}

TEST(S3Signed, AcceptedByTheVerifierWithEncodedKeysAndEndpoints) {
    TempDir dir;
    const std::string content = "signed \x00\xff content\n" + std::string(200000, 'z');
    const auto file = dir.write("f", content);
    const std::string digest = multi_hasher::sha256_hex(content);
    FixedNow now(support::UtcTime::from_unix(1709208000));  // 2024-02-29T12:00:00Z
    TrustTestCa trust;
    const struct {
        std::string region, bucket, key, host, target, scope_region;
    } cases[] = {
        {"eu-west-1", "bkt", "a b", "bkt.s3.eu-west-1.amazonaws.com", "/a%20b", "eu-west-1"},
        {"eu-west-1", "bkt", "a#b", "bkt.s3.eu-west-1.amazonaws.com", "/a%23b", "eu-west-1"},
        {"eu-west-1", "bkt", "dir/ü.bin", "bkt.s3.eu-west-1.amazonaws.com", "/dir/%C3%BC.bin", "eu-west-1"},
        {"eu-west-1", "bkt", "a?b/../c+d", "bkt.s3.eu-west-1.amazonaws.com", "/a%3Fb/../c%2Bd", "eu-west-1"},
        {"useast1", "bkt", "k", "bkt.s3.us-east-1.amazonaws.com", "/k", "us-east-1"},
        {"US-East-1", "my.bucket", "k", "s3.us-east-1.amazonaws.com", "/my.bucket/k", "us-east-1"},
        {"cnnorth1", "bkt", "k", "bkt.s3.cn-north-1.amazonaws.com.cn", "/k", "cn-north-1"},
    };
    for (const auto& c : cases) {
        rig::Server server(s3_rig(json::array(), true));
        ConnectTo to(server.port());
        CaptureLog log;
        auto result = upload_s3(signed_target(c.bucket, c.region), file.string(), c.key, short_settings());
        ASSERT_TRUE(result.has_value()) << c.key << ": " << result.error().display();
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const json& r = requests[0];
        EXPECT_EQ(r["s3_check"], "ok") << c.key;
        EXPECT_EQ(r["target"], c.target);
        EXPECT_EQ(header(r, "host"), c.host);
        EXPECT_EQ(sorted_names(r), (std::vector<std::string>{"authorization", "content-length", "host", "x-amz-acl",
                                                             "x-amz-content-sha256", "x-amz-date"}));
        EXPECT_EQ(header(r, "content-length"), std::to_string(content.size()));
        EXPECT_EQ(header(r, "x-amz-acl"), "bucket-owner-full-control");
        EXPECT_EQ(header(r, "x-amz-date"), "20240229T120000Z");
        EXPECT_EQ(header(r, "x-amz-content-sha256"), digest);
        EXPECT_EQ(r["sha256"], digest);
        EXPECT_EQ(r["size"], content.size());
        EXPECT_TRUE(header(r, "authorization")
                        .starts_with("AWS4-HMAC-SHA256 Credential=AKIDRIGTEST/20240229/" + c.scope_region +
                                     "/s3/aws4_request, SignedHeaders=host;x-amz-acl;x-amz-content-sha256;"
                                     "x-amz-date, Signature="))
            << header(r, "authorization");
        EXPECT_TRUE(log.records().empty());
    }
}

TEST(S3Signed, EmptyFileHasTheEmptyDigest) {
    TempDir dir;
    const auto file = dir.write("empty", "");
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    ASSERT_TRUE(upload_s3(signed_target(), file.string(), "e", short_settings()).has_value());
    const json r = server.requests().at(0);
    EXPECT_EQ(r["s3_check"], "ok");
    EXPECT_EQ(header(r, "content-length"), "0");
    EXPECT_EQ(header(r, "x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(r["size"], 0);
}

TEST(S3Signed, UnknownRegionRefusedBeforeAnyConnectionAndUnlogged) {
    TempDir dir;
    const auto file = dir.write("f", "x");
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    CaptureLog log;
    const struct {
        std::string region, text;
    } cases[] = {
        {"eu-west-4", "Not a valid AWS region: eu-west-4"}, {"EU-WEST-4", "Not a valid AWS region: eu-west-4"},
        {"us-east1", "Not a valid AWS region: us-east1"},   {"", "Not a valid AWS region: "},
        {" us-east-1", "Not a valid AWS region:  us-east-1"}, {"ÜS-EAST-1", "Not a valid AWS region: üs-east-1"},
    };
    for (const auto& c : cases) {
        auto result = upload_s3(signed_target("bkt", c.region), file.string(), "k", short_settings());
        ASSERT_FALSE(result.has_value()) << c.region;
        EXPECT_EQ(result.error().display(), c.text);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(S3Signed, FailureRepliesGiveS3sReasonAndWarn) {
    TempDir dir;
    const auto file = dir.write("f", "payload");
    TrustTestCa trust;
    const std::string xml_403 =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code><Message>Access Denied</Message>"
        "</Error>";
    const std::string xml_301 =
        "<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed "
        "using the specified endpoint.</Message></Error>";
    const struct {
        json script;
        std::string secret;
        std::string text;
    } cases[] = {
        {json::array(), "wrong secret",
         "S3 upload failed with status 403: SignatureDoesNotMatch: The request signature we calculated does not "
         "match the signature you provided. Check your key and signing method."},
        {json::array({{{"status", 403}, {"body", xml_403}}}), RIG_KEYS.second,
         "S3 upload failed with status 403: AccessDenied: Access Denied"},
        {json::array({{{"status", 301}, {"body", xml_301}}}), RIG_KEYS.second,
         "S3 upload failed with status 301: PermanentRedirect: The bucket you are attempting to access must be "
         "addressed using the specified endpoint."},
        {json::array({{{"status", 502}, {"body", "<html><body>Bad Gateway</body></html>\n"}}}), RIG_KEYS.second,
         "S3 upload failed with status 502: <html><body>Bad Gateway</body></html>"},
        {json::array({{{"status", 500}, {"body", ""}}}), RIG_KEYS.second, "S3 upload failed with status 500"},
    };
    for (const auto& c : cases) {
        rig::Server server(s3_rig(c.script, true));
        ConnectTo to(server.port());
        CaptureLog log;
        auto target = signed_target();
        target.secret_key = c.secret;
        auto result = upload_s3(target, file.string(), "k", short_settings());
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error().display(), c.text);
        EXPECT_TRUE(warned(log, c.text)) << c.text;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(S3Signed, StallAndUntrustedPeerAreTransportFailures) {
    TempDir dir;
    const auto file = dir.write("f", "payload");
    {
        TrustTestCa trust;
        rig::Server server(s3_rig(json::array({{{"action", "stall_before"}}}), true));
        ConnectTo to(server.port());
        CaptureLog log;
        auto result = upload_s3(signed_target(), file.string(), "k", short_settings());
        ASSERT_FALSE(result.has_value());
        const std::string text = result.error().display();
        EXPECT_TRUE(text.starts_with("Unable to put data: ") && text.ends_with(",")) << text;
        EXPECT_TRUE(warned(log, text)) << text;
        EXPECT_EQ(server.requests().at(0)["s3_check"], "ok");
    }
    // Without SSL_CERT_FILE the host store does not know the test CA, even
    // though the test executable's built-in store (the unsigned path's) does.
    rig::Server server(s3_rig());
    ConnectTo to(server.port());
    auto result = upload_s3(signed_target(), file.string(), "k", short_settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("Unable to put data: ")) << result.error().display();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(upload_s3(unsigned_target(), file.string(), "k", short_settings()).has_value());
}

TEST(S3Signed, AccessKeyThatCannotBeAHeaderIsRefusedUnsent) {
    TempDir dir;
    const auto file = dir.write("f", "x");
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    for (const std::string& key : {std::string("AK\r\nX: 1"), std::string("AK\0X", 4), std::string("AK\x7f")}) {
        CaptureLog log;
        auto target = signed_target();
        target.access_key = key;
        auto result = upload_s3(target, file.string(), "k", short_settings());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "Unable to add header");
        EXPECT_TRUE(warned(log, "Unable to add header"));
    }
    EXPECT_TRUE(server.requests().empty());
}

// The stop is asked before each read of the digest pass; the test uses it as
// a hook into the moments between the open and the passes.
struct FileHook {
    std::function<void(int call)> action;
    int calls = 0;
    response::recovery::UploadSettings settings() {
        auto s = short_settings();
        s.limits.stop = [this] {
            action(++calls);
            return false;
        };
        return s;
    }
};

TEST(S3Signed, FileChangedBetweenThePassesIsRefusedByTheDigest) {
    TempDir dir;
    const auto file = dir.write("f", std::string(1000, 'a'));
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    // Call 1: before the one read of the whole file; call 2: at its end.
    FileHook hook{[&](int call) {
        if (call == 2) {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_EQ(::pwrite(fd, "B", 1, 500), 1);
            ::close(fd);
        }
    }};
    CaptureLog log;
    auto result = upload_s3(signed_target(), file.string(), "k", hook.settings());
    ASSERT_FALSE(result.has_value());
    const std::string text =
        "S3 upload failed with status 400: XAmzContentSHA256Mismatch: The provided 'x-amz-content-sha256' header "
        "does not match what was computed.";
    EXPECT_EQ(result.error().display(), text);
    EXPECT_TRUE(warned(log, text));
}

TEST(S3Signed, FileThatShrankFailsInTheDigestPassUnsent) {
    TempDir dir;
    const auto file = dir.write("f", std::string(1000, 'a'));
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    FileHook hook{[&](int call) {
        if (call == 1) std::filesystem::resize_file(file, 10);
    }};
    CaptureLog log;
    auto result = upload_s3(signed_target(), file.string(), "k", hook.settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "local file shrank during upload: sent 10 of 1000 bytes");
    EXPECT_TRUE(warned(log, "local file shrank during upload: sent 10 of 1000 bytes"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(S3Unsigned, FileThatShrankEndsTheBodyShort) {
    TempDir dir;
    const auto file = dir.write("f", std::string(100000, 'a'));
    rig::Server server(s3_rig());
    ConnectTo to(server.port());
    // The transfer asks the stop before any body byte is read.
    FileHook hook{[&](int call) {
        if (call == 1) std::filesystem::resize_file(file, 10);
    }};
    auto result = upload_s3(unsigned_target(), file.string(), "k", hook.settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Unable to put data: request body ended before its content-length,");
}

TEST(S3Signed, GrowingFileUploadsItsFirstBytes) {
    TempDir dir;
    const std::size_t size = 3u << 20;
    std::string start(size, '\0');
    for (std::size_t i = 0; i < size; ++i) start[i] = static_cast<char>(i * 131 + i / 7);
    const auto file = dir.write("live.log", start);
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> appended{0};
    std::thread writer([&] {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string line(4096, 'n');
        while (!done) {
            if (::write(fd, line.data(), line.size()) > 0) appended += line.size();
        }
        ::close(fd);
    });
    auto result = upload_s3(signed_target(), file.string(), "live", short_settings());
    done = true;
    writer.join();
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_GT(appended.load(), 0u);
    const json r = server.requests().at(0);
    EXPECT_EQ(r["s3_check"], "ok");
    EXPECT_EQ(r["size"], size);
    EXPECT_EQ(r["sha256"], multi_hasher::sha256_hex(slurp(file).substr(0, size)));
}

TEST(S3Stop, EndsTheDigestPassAndTheTransfer) {
    TempDir dir;
    const auto file = dir.write("f", std::string(300000, 's'));
    TrustTestCa trust;
    {
        // Already stopped: the digest pass fails at its first read, nothing is sent.
        rig::Server server(s3_rig(json::array(), true));
        ConnectTo to(server.port());
        auto settings = short_settings();
        settings.limits.stop = [] { return true; };
        auto result = upload_s3(signed_target(), file.string(), "k", settings);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "interrupted");
        EXPECT_TRUE(server.requests().empty());
    }
    // Stopped while the peer keeps the reply back: both paths end within the
    // progress check's second, well before the stall window.
    for (bool sign : {false, true}) {
        rig::Server server(s3_rig(json::array({{{"action", "stall_before"}}}), sign));
        ConnectTo to(server.port());
        std::atomic<bool> stop{false};
        auto settings = short_settings();
        settings.limits.stall = std::chrono::seconds(60);
        settings.limits.stop = [&stop] { return stop.load(); };
        std::chrono::steady_clock::time_point stopped_at;
        std::thread stopper([&] {
            while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopped_at = std::chrono::steady_clock::now();
            stop = true;
        });
        auto result = upload_s3(sign ? signed_target() : unsigned_target(), file.string(), "k", settings);
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), "Unable to put data: interrupted,");
        EXPECT_LT(ended - stopped_at, std::chrono::seconds(3));
    }
}

}  // namespace s3_signed_tests
