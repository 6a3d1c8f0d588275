/*
 * Works out which host and path a signed S3 request uses. `known_region` turns a lower-cased
 * region text into its listed name, and `signed_endpoint` builds the endpoint from that name, with
 * `is_dns_bucket` choosing the style and `uri_encode` writing the path. The lookup has to come
 * first, because the endpoint code uses the region exactly as it gets it.
 */
#include "response/recovery/s3/regions.hpp"

#include <array>

namespace response::recovery::aws_s3 {

namespace regions_detail {

// `known_region` returns views of these literals, which stay valid for the whole run. The array
// size must match the list: spare entries would be empty names, and an empty region text would
// match them.
constexpr std::array<std::string_view, 25> REGIONS = {
    "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ap-south-1",
    "ap-southeast-1", "ap-southeast-2", "ca-central-1",   "eu-central-1",   "eu-west-1",
    "eu-west-2",      "eu-west-3",      "eu-north-1",     "eu-south-1",     "me-south-1",
    "sa-east-1",      "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",
    "us-gov-east-1",  "us-gov-west-1",  "cn-north-1",     "cn-northwest-1", "af-south-1",
};

// Both texts must run out together: for "us-east-1", "useast1" matches, "useast" ends too early
// and "useast12" has a character left. Hyphens are skipped in `name` only, so "us-east1" fails.
bool equal_without_hyphens(std::string_view name, std::string_view text) {
    std::size_t i = 0;
    for (char c : name) {
        if (c == '-') continue;
        if (i == text.size() || text[i] != c) return false;
        ++i;
    }
    return i == text.size();
}

bool is_china(std::string_view region) { return region == "cn-north-1" || region == "cn-northwest-1"; }

bool alnum_lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace regions_detail

std::optional<std::string_view> known_region(std::string_view lowered) {
    for (std::string_view name : regions_detail::REGIONS) {
        if (lowered == name || regions_detail::equal_without_hyphens(name, lowered)) return name;
    }
    return std::nullopt;
}

bool is_dns_bucket(std::string_view bucket) {
    using regions_detail::alnum_lower;
    if (bucket.size() < 3 || bucket.size() > 63) return false;
    // front() and back() need a non-empty name, which the length check above ensures.
    if (!alnum_lower(bucket.front()) || !alnum_lower(bucket.back())) return false;
    for (char c : bucket) {
        if (!alnum_lower(c) && c != '-') return false;
    }
    return true;
}

std::string uri_encode(std::string_view bytes, bool keep_slash) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // A plain char may be negative, which would spoil the shift and the index into HEX; byte
        // 0xE9 becomes "%E9".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0f]);
        }
    }
    return out;
}

Endpoint signed_endpoint(std::string_view region, std::string_view bucket, std::string_view key) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "/" + std::string.
    std::string service = "s3.";
    service += region;
    service += regions_detail::is_china(region) ? ".amazonaws.com.cn" : ".amazonaws.com";
    Endpoint e;
    if (is_dns_bucket(bucket)) {
        e.host = std::string(bucket) + "." + service;
    } else {
        e.host = std::move(service);
        e.path.push_back('/');
        // A slash in the bucket is encoded too, so the bucket stays one segment. Bucket "my.files"
        // with key "a b/c" gives "/my.files/a%20b/c".
        e.path += uri_encode(bucket, false);
    }
    e.path.push_back('/');
    e.path += uri_encode(key, true);
    return e;
}

}  // namespace response::recovery::aws_s3
