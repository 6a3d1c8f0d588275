// The failure text of a signed S3 upload from the reply's body (S3's XML
// error document, or anything a peer sends): never a crash, always
// "S3 upload failed with status N" first, valid UTF-8, and bounded however
// large the body (each part at most 1024 input bytes, a replaced byte
// growing to three).
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "response/recovery/s3/s3_error.hpp"
#include "support/text.hpp"

ZORV_FUZZ_TARGET(s3_error_body)(const std::uint8_t* data, std::size_t size) {
    // The first two bytes are the status, the rest the body.
    const auto status = static_cast<std::uint16_t>(size >= 2 ? data[0] << 8 | data[1] : 500);
    const std::string_view body = size >= 2 ? zorv::fuzz::as_text(data + 2, size - 2) : std::string_view{};
    const std::string text = response::recovery::aws_s3::s3_error_text(status, body);
    const std::string head = "S3 upload failed with status " + std::to_string(status);
    if (!text.starts_with(head)) std::abort();
    if (text.size() != head.size() && !text.substr(head.size()).starts_with(": ")) std::abort();
    if (!support::is_valid_utf8(text)) std::abort();
    if (text.size() > head.size() + 2 * (3 * 1024 + 2)) std::abort();
    return 0;
}
