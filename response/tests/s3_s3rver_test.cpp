// Uploads to s3rver, an S3 server of its own (it stores objects but checks
// no signature: the rig's S3 mode does that). A missing s3rver fails these
// tests: it is part of the set-up.
#include <gtest/gtest.h>

#include <string>

#include "response/recovery/s3/s3.hpp"
#include "response/tests/s3_test_support.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/s3rver.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_s3rver_tests {

using response::recovery::S3Target;
using response::recovery::upload_s3;
using namespace s3_testing;
using support::testing::TempDir;

// Keys s3rver registers.
S3Target s3rver_signed(std::string bucket = "b") { return {"S3RVER", "S3RVER", "eu-west-1", std::move(bucket)}; }

std::string binary_content(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

class S3rverUpload : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = rig::s3rver_unavailable()) FAIL() << *reason;
        server_ = std::make_unique<rig::S3rver>();
        to_ = std::make_unique<ConnectTo>(server_->port());
    }
    std::unique_ptr<rig::S3rver> server_;
    std::unique_ptr<ConnectTo> to_;
    TempDir dir_;
};

TEST_F(S3rverUpload, UnsignedStoresTheObjectByteExact) {
    const std::string content = binary_content(3u << 20 | 77);
    const auto file = dir_.write("f.bin", content);
    ASSERT_TRUE(upload_s3(unsigned_target(), file.string(), "dir/obj.bin", short_settings()).has_value());
    EXPECT_EQ(server_->object("b", "dir/obj.bin"), content);

    const auto empty = dir_.write("empty", "");
    ASSERT_TRUE(upload_s3(unsigned_target(), empty.string(), "empty", short_settings()).has_value());
    EXPECT_EQ(server_->object("b", "empty"), "");
}

TEST_F(S3rverUpload, UnsignedToAMissingBucketIsItsStatus) {
    const auto file = dir_.write("f", "x");
    auto result = upload_s3(unsigned_target("nobucket"), file.string(), "k", short_settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "Error uploading to S3, response code 404");
}

TEST_F(S3rverUpload, SignedStoresUnderExactlyTheKey) {
    TrustTestCa trust;
    const std::string content = binary_content(1u << 20);
    const auto file = dir_.write("f.bin", content);
    for (const std::string key : {"a b", "a#b", "dir/ü.bin", "q?x=1&y", "plus+sign"}) {
        auto result = upload_s3(s3rver_signed(), file.string(), key, short_settings());
        ASSERT_TRUE(result.has_value()) << key << ": " << result.error().display();
        EXPECT_EQ(server_->object("b", key), content) << key;
    }
    const auto empty = dir_.write("empty", "");
    ASSERT_TRUE(upload_s3(s3rver_signed(), empty.string(), "empty", short_settings()).has_value());
    EXPECT_EQ(server_->object("b", "empty"), "");
}

TEST_F(S3rverUpload, SignedFailuresCarryS3sCodeAndMessage) {
    TrustTestCa trust;
    const auto file = dir_.write("f", "x");
    auto wrong_key = s3rver_signed();
    wrong_key.access_key = "NOTREGISTERED";
    auto result = upload_s3(wrong_key, file.string(), "k", short_settings());
    ASSERT_FALSE(result.has_value());
    const std::string prefix = "S3 upload failed with status 403: InvalidAccessKeyId: ";
    EXPECT_TRUE(result.error().display().starts_with(prefix)) << result.error().display();
    EXPECT_GT(result.error().display().size(), prefix.size());
    EXPECT_FALSE(server_->object("b", "k"));

    result = upload_s3(s3rver_signed("nobucket"), file.string(), "k", short_settings());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().display().starts_with("S3 upload failed with status 404: NoSuchBucket: "))
        << result.error().display();
}

}  // namespace s3_s3rver_tests
