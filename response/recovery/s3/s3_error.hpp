#pragma once
// The text of a signed S3 request's failure reply: S3 reports its reasons
// (wrong key, clock skew, another region) in an XML error body.
#include <cstdint>
#include <string>
#include <string_view>

namespace response::recovery::aws_s3 {

// "S3 upload failed with status 403: AccessDenied: Access Denied" from
// <Error><Code>..</Code><Message>..</Message></Error>. A body that is not such
// XML gives its first 1024 bytes instead (invalid UTF-8 replaced, trimmed):
// "S3 upload failed with status 502: <html>..."; an empty one gives
// "S3 upload failed with status 502". Code and Message are cut at 1024 bytes
// too. Never fails, whatever the body.
std::string s3_error_text(std::uint16_t status, std::string_view body);

}  // namespace response::recovery::aws_s3
