#pragma once
// Where a signed S3 upload goes: the AWS regions it accepts and the endpoint,
// path and encoding rules of the request.
#include <optional>
#include <string>
#include <string_view>

namespace response::recovery::aws_s3 {

// The hyphenated name of one of the 25 accepted regions, given a region text
// already lower-cased, written with or without its hyphens ("us-east-1",
// "useast1"); nothing for any other text.
std::optional<std::string_view> known_region(std::string_view lowered);

// Whether a bucket name can be the first label of a host name: 3 to 63 of
// a-z, 0-9 and "-", beginning and ending with a letter or digit.
bool is_dns_bucket(std::string_view bucket);

// Every byte except A-Z a-z 0-9 - . _ ~ written as %XX (upper-case hex);
// "/" kept as it is when `keep_slash`.
std::string uri_encode(std::string_view bytes, bool keep_slash);

struct Endpoint {
    std::string host;  // "b.s3.eu-west-1.amazonaws.com"
    std::string path;  // "/key", encoded; also the canonical URI
    std::string url() const { return "https://" + host + path; }
};

// Virtual-hosted style for a bucket that is a DNS label; otherwise path-style,
// with the bucket as the first path segment (a dotted name would not match the
// certificate's wildcard). The China regions live under "amazonaws.com.cn".
Endpoint signed_endpoint(std::string_view region, std::string_view bucket, std::string_view key);

}  // namespace response::recovery::aws_s3
