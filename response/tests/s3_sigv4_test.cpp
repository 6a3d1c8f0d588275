// The S3 request signer against AWS's published S3 examples, and the region
// and endpoint rules of signed uploads.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "multi_hasher/multi_hasher.hpp"
#include "response/recovery/s3/regions.hpp"
#include "response/recovery/s3/sigv4.hpp"
#include "support/time.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_sigv4_tests {

using namespace response::recovery::aws_s3;

constexpr Credentials EXAMPLE_KEYS{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const support::UtcTime EXAMPLE_TIME = support::UtcTime::from_unix(1369353600);  // 2013-05-24T00:00:00Z
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3Sigv4, AwsGetObjectExample) {
    const SigningRequest request{"GET",
                                 "/test.txt",
                                 "",
                                 {{"host", "examplebucket.s3.amazonaws.com"},
                                  {"range", "bytes=0-9"},
                                  {"x-amz-content-sha256", std::string(EMPTY_SHA256)},
                                  {"x-amz-date", "20130524T000000Z"}},
                                 EMPTY_SHA256};
    const Signature s = sign(request, EXAMPLE_KEYS, "us-east-1", "s3", EXAMPLE_TIME);
    EXPECT_EQ(s.canonical_request,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(s.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Sigv4, AwsPutObjectExampleWithHeadersOutOfOrder) {
    const std::string body_digest = multi_hasher::sha256_hex("Welcome to Amazon S3.");
    ASSERT_EQ(body_digest, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    // Given unsorted and with blanks around a value: the signer sorts and trims.
    const SigningRequest request{"PUT",
                                 "/test%24file.text",
                                 "",
                                 {{"x-amz-storage-class", "  REDUCED_REDUNDANCY "},
                                  {"x-amz-date", "20130524T000000Z"},
                                  {"host", "examplebucket.s3.amazonaws.com"},
                                  {"date", "Fri, 24 May 2013 00:00:00 GMT"},
                                  {"x-amz-content-sha256", body_digest}},
                                 body_digest};
    const Signature s = sign(request, EXAMPLE_KEYS, "us-east-1", "s3", EXAMPLE_TIME);
    EXPECT_EQ(s.signed_headers, "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class");
    EXPECT_EQ(s.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(S3Sigv4, ScopeAndDateFollowTheTime) {
    // 2024-02-29T23:59:59Z, a leap day; the region and the key's text go into the scope as given.
    const support::UtcTime t = support::UtcTime::from_unix(1709251199, 999'999'999);
    EXPECT_EQ(amz_date(t), "20240229T235959Z");
    const SigningRequest request{"PUT", "/k", "", {{"host", "h"}}, EMPTY_SHA256};
    const Signature s = sign(request, {"AK", "SK"}, "cn-north-1", "s3", t);
    EXPECT_TRUE(s.string_to_sign.starts_with("AWS4-HMAC-SHA256\n20240229T235959Z\n20240229/cn-north-1/s3/aws4_request\n"))
        << s.string_to_sign;
    EXPECT_TRUE(s.authorization.starts_with("AWS4-HMAC-SHA256 Credential=AK/20240229/cn-north-1/s3/aws4_request, "));
    // Another secret gives another signature over the same request.
    EXPECT_NE(sign(request, {"AK", "SK2"}, "cn-north-1", "s3", t).signature, s.signature);
}

TEST(S3Regions, AcceptedWithOrWithoutHyphensOnly) {
    const struct {
        std::string_view lowered;
        std::optional<std::string_view> region;
    } cases[] = {
        {"us-east-1", "us-east-1"},       {"useast1", "us-east-1"},         {"usgoveast1", "us-gov-east-1"},
        {"cn-northwest-1", "cn-northwest-1"}, {"afsouth1", "af-south-1"},   {"ap-northeast-3", "ap-northeast-3"},
        {"us-east1", std::nullopt},       {"eu-west-4", std::nullopt},      {"", std::nullopt},
        {" us-east-1", std::nullopt},     {"us-east-1 ", std::nullopt},     {"us--east-1", std::nullopt},
        {"useast", std::nullopt},         {"useast12", std::nullopt},       {"US-EAST-1", std::nullopt},
        {std::string_view("us-east-1\0", 10), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(known_region(c.lowered), c.region) << c.lowered;
}

TEST(S3Endpoint, VirtualHostPathStyleAndChina) {
    const struct {
        std::string region, bucket, key, host, path;
    } cases[] = {
        {"us-east-1", "b00", "k", "b00.s3.us-east-1.amazonaws.com", "/k"},
        {"eu-west-1", "my-bucket-1", "dir/ü.bin", "my-bucket-1.s3.eu-west-1.amazonaws.com", "/dir/%C3%BC.bin"},
        {"eu-west-1", "abc", "a b#c?d%e+f", "abc.s3.eu-west-1.amazonaws.com", "/a%20b%23c%3Fd%25e%2Bf"},
        {"eu-west-1", "abc", "A-Z_a.z~0/9", "abc.s3.eu-west-1.amazonaws.com", "/A-Z_a.z~0/9"},
        {"eu-west-1", "abc", std::string("a\0\r\n/../b", 9), "abc.s3.eu-west-1.amazonaws.com",
         "/a%00%0D%0A/../b"},
        {"eu-west-1", "abc", "", "abc.s3.eu-west-1.amazonaws.com", "/"},
        // Not a DNS label: path-style, the bucket encoded with its "/".
        {"eu-west-1", "b", "k", "s3.eu-west-1.amazonaws.com", "/b/k"},
        {"eu-west-1", "my.bucket", "k", "s3.eu-west-1.amazonaws.com", "/my.bucket/k"},
        {"eu-west-1", "Upper", "k", "s3.eu-west-1.amazonaws.com", "/Upper/k"},
        {"eu-west-1", "-abc", "k", "s3.eu-west-1.amazonaws.com", "/-abc/k"},
        {"eu-west-1", "abc-", "k", "s3.eu-west-1.amazonaws.com", "/abc-/k"},
        {"eu-west-1", "a/b c", "k", "s3.eu-west-1.amazonaws.com", "/a%2Fb%20c/k"},
        {"eu-west-1", std::string(64, 'a'), "k", "s3.eu-west-1.amazonaws.com", "/" + std::string(64, 'a') + "/k"},
        {"eu-west-1", std::string(63, 'a'), "k", std::string(63, 'a') + ".s3.eu-west-1.amazonaws.com", "/k"},
        {"cn-north-1", "abc", "k", "abc.s3.cn-north-1.amazonaws.com.cn", "/k"},
        {"cn-northwest-1", "a.b", "k", "s3.cn-northwest-1.amazonaws.com.cn", "/a.b/k"},
    };
    for (const auto& c : cases) {
        const Endpoint e = signed_endpoint(c.region, c.bucket, c.key);
        EXPECT_EQ(e.host, c.host) << c.bucket;
        EXPECT_EQ(e.path, c.path) << c.bucket << " " << c.key;
        EXPECT_EQ(e.url(), "https://" + c.host + c.path);
    }
}

}  // namespace s3_sigv4_tests
