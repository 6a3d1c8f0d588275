// Unsigned S3 uploads against the loopback rig, which answers for the S3
// names with the test leaf (trusted through the test executable's built-in
// store) while the connect-to seam sends every new client to it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "response/recovery/s3/s3.hpp"
#include "response/tests/s3_test_support.hpp"
#include "support/base64.hpp"
#include "support/testing/test_support.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_unsigned_tests {

using nlohmann::json;
using response::recovery::upload_s3;
using namespace s3_testing;
using support::testing::CaptureLog;
using support::testing::TempDir;

std::string body_of(const json& request) { return support::base64_decode(request["body"].get<std::string>()).value(); }

TEST(S3Unsigned, PutCarriesExactlyHostLengthAndAcl) {
    TempDir dir;
    const auto file = dir.write("f.bin", std::string("hello\0world\xff", 12));
    rig::Server server(s3_rig());
    ConnectTo to(server.port());
    CaptureLog log;
    // One key alone is never used: the upload stays unsigned.
    auto target = unsigned_target();
    target.access_key = "AKIDUNUSED";
    ASSERT_TRUE(upload_s3(target, file.string(), "dir/obj.bin", short_settings()).has_value());

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& r = requests[0];
    EXPECT_EQ(r["method"], "PUT");
    EXPECT_EQ(r["target"], "/dir/obj.bin");
    auto names = header_names(r);
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "host", "x-amz-acl"}));
    EXPECT_EQ(header(r, "host"), "b.s3.eu-west-1.amazonaws.com");
    EXPECT_EQ(header(r, "content-length"), "12");
    EXPECT_EQ(header(r, "x-amz-acl"), "bucket-owner-full-control");
    EXPECT_EQ(body_of(r), std::string("hello\0world\xff", 12));
    EXPECT_TRUE(log.records().empty());
}

TEST(S3Unsigned, EmptyFileSendsLengthZeroAndNoBody) {
    TempDir dir;
    const auto file = dir.write("empty", "");
    rig::Server server(s3_rig());
    ConnectTo to(server.port());
    ASSERT_TRUE(upload_s3(unsigned_target(), file.string(), "e", short_settings()).has_value());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header(requests[0], "content-length"), "0");
    EXPECT_EQ(body_of(requests[0]), "");
    EXPECT_EQ(requests[0]["chunks"].size(), 0u);
}

TEST(S3Unsigned, StatusDecides) {
    TempDir dir;
    const auto file = dir.write("f", "data");
    const struct {
        json reply;
        std::optional<std::string> error;
    } cases[] = {
        {{{"status", 200}}, std::nullopt},
        {{{"status", 204}, {"body", ""}}, std::nullopt},
        {{{"status", 299}}, std::nullopt},
        {{{"status", 403}, {"body", "<Error><Code>AccessDenied</Code></Error>"}},
         "Error uploading to S3, response code 403"},
        {{{"status", 301}, {"body", "<Error><Code>PermanentRedirect</Code></Error>"}},
         "Error uploading to S3, response code 301"},
        {{{"status", 300}}, "Error uploading to S3, response code 300"},
        {{{"status", 500}}, "Error uploading to S3, response code 500"},
    };
    for (const auto& c : cases) {
        rig::Server server(s3_rig(json::array({c.reply})));
        ConnectTo to(server.port());
        auto result = upload_s3(unsigned_target(), file.string(), "k", short_settings());
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.reply.dump();
            EXPECT_EQ(result.error().display(), *c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << c.reply.dump() << " " << result.error().display();
        }
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(S3Unsigned, TransportFailuresAreTheClientsReasonInThePutForm) {
    TempDir dir;
    const auto file = dir.write("f", std::string(100000, 'x'));
    for (const char* action : {"stall_before", "drop"}) {
        rig::Server server(s3_rig(json::array({{{"action", action}}})));
        ConnectTo to(server.port());
        const auto start = std::chrono::steady_clock::now();
        auto result = upload_s3(unsigned_target(), file.string(), "k", short_settings());
        ASSERT_FALSE(result.has_value()) << action;
        const std::string text = result.error().display();
        EXPECT_TRUE(text.starts_with("Unable to put data: ") && text.ends_with(",") && text.size() > 21)
            << action << ": " << text;
        if (std::string_view(action) == "stall_before") {
            // Ended by the stall window, not by anything else.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << text;
        }
    }
}

TEST(S3Unsigned, RemoteNameGoesRawIntoTheUrl) {
    TempDir dir;
    const auto file = dir.write("f", "x");
    const std::string bad_url = "Unable to put data: URL using bad/illegal format or missing URL,";
    const std::string refused = "S3 object key cannot hold '?' or '#' in an unsigned upload";
    const struct {
        std::string bucket, key;
        std::optional<std::string> error;  // nothing sent when set
        std::string target;                // as it arrives otherwise
    } cases[] = {
        {"b", "a b", bad_url, ""},
        {"b", "a\r\nb", bad_url, ""},
        {"b", "a#b", refused, ""},
        {"b", "a?b", refused, ""},
        {"b", std::string("a\0b", 3), "Unable to put data: URL holds a NUL byte,", ""},
        {std::string("b\0x", 3), "k", "Unable to put data: URL holds a NUL byte,", ""},
        {"b", "a/../b", std::nullopt, "/a/../b"},
        {"b", "./x//y", std::nullopt, "/./x//y"},
        {"b", "%41%2F", std::nullopt, "/%41%2F"},
        {"b", "", std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        rig::Server server(s3_rig());
        ConnectTo to(server.port());
        auto result = upload_s3(unsigned_target(c.bucket), file.string(), c.key, short_settings());
        const auto requests = server.requests();
        if (c.error) {
            ASSERT_FALSE(result.has_value()) << c.key;
            EXPECT_EQ(result.error().display(), *c.error) << c.key;
            EXPECT_TRUE(requests.empty()) << c.key;
        } else {
            ASSERT_TRUE(result.has_value()) << c.key << ": " << result.error().display();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0]["target"], c.target);
        }
    }
}

TEST(S3Unsigned, RegionGoesIntoTheHostAsGiven) {
    TempDir dir;
    const auto file = dir.write("f", "x");
    {
        // Upper case is not lowered: the name still matches the certificate (names compare without case).
        rig::Server server(s3_rig());
        ConnectTo to(server.port());
        ASSERT_TRUE(upload_s3(unsigned_target("b", "EU-West-1"), file.string(), "k", short_settings()).has_value());
        EXPECT_EQ(header(server.requests().at(0), "host"), "b.s3.EU-West-1.amazonaws.com");
    }
    // A region of 64 letters makes a host label glibc refuses without asking
    // any name server; no seam here, the real lookup answers.
    auto result = upload_s3(unsigned_target("b", std::string(64, 'r')), file.string(), "k", short_settings());
    ASSERT_FALSE(result.has_value());
    const std::string text = result.error().display();
    EXPECT_TRUE(text.starts_with("Unable to put data: ") && text.ends_with(",")) << text;
    EXPECT_NE(text.find("resolve"), std::string::npos) << text;
}

// Local files are checked before any client exists, on both paths.
TEST(S3LocalFile, RefusedBeforeAnyConnection) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path, error;
    } cases[] = {
        {(dir / "missing").string(), "No such file or directory (os error 2)"},
        {fifo.string(), "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {dir.path().string(), "Is a directory (os error 21)"},
        {(dir / "missing/").string(), "No such file or directory (os error 2)"},
        {std::string("/etc/hostname\0x", 15), "path contains a NUL byte"},
    };
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    CaptureLog log;
    for (const auto& target : {unsigned_target(), signed_target("bkt", "not-a-region")}) {
        for (const auto& c : cases) {
            auto result = upload_s3(target, c.path, "k", short_settings());
            ASSERT_FALSE(result.has_value()) << c.path;
            EXPECT_EQ(result.error().display(), c.error) << c.path;
        }
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.records().empty());
}

}  // namespace s3_unsigned_tests
