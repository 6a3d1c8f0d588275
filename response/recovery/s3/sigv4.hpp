#pragma once
// AWS Signature Version 4 for one S3 request, as a pure function of its
// inputs: no clock, no network, no state. The caller sends the headers it
// signed with exactly the values it signed.
//
// HMAC-SHA256 is OpenSSL's EVP_MAC; the SHA-256 digests are multi_hasher's.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/time.hpp"

namespace response::recovery::aws_s3 {

struct SigningRequest {
    std::string_view method;           // "PUT"
    std::string_view canonical_uri;    // the path exactly as it goes on the wire
    std::string_view canonical_query;  // "" when the URL has no query
    // The headers to sign, each name once, in lower case; values as sent
    // (surrounding blanks are dropped and inner runs folded, as AWS does).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view payload_sha256;  // 64 lower-case hex digits
};

struct Credentials {
    std::string_view access_key;
    std::string_view secret_key;
};

struct Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signed_headers;  // "host;x-amz-date"
    std::string signature;       // 64 lower-case hex digits
    // "AWS4-HMAC-SHA256 Credential=<key>/<yyyymmdd>/<region>/<service>/aws4_request,
    //  SignedHeaders=<names>, Signature=<hex>"
    std::string authorization;
};

// "20130524T000000Z": the x-amz-date form of `t` (a leap second reads as :59).
std::string amz_date(support::UtcTime t);

// Signs `request` as made at `t` (which must be the time its x-amz-date
// header carries) for `region` and `service`.
Signature sign(const SigningRequest& request, const Credentials& credentials, std::string_view region,
               std::string_view service, support::UtcTime t);

}  // namespace response::recovery::aws_s3
