/*
 * Builds a Signature Version 4 in stages, each feeding the next: the sorted headers make the
 * canonical request, its SHA-256 goes into the string to sign, and a key derived from the secret
 * signs that. The timestamp is formatted once, so the date in the scope and in the key cannot
 * differ. The only state kept between calls is the fetched HMAC algorithm. An OpenSSL failure ends
 * the process, as the signature has no error form.
 */
#include "response/recovery/s3/sigv4.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "multi_hasher/multi_hasher.hpp"

namespace response::recovery::aws_s3 {

namespace sigv4_detail {

using Mac = std::array<unsigned char, 32>;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fatal: HMAC-SHA256: %s failed\n", what);
    std::abort();
}

EVP_MAC* hmac_algorithm() {
    // Fetched on first use and kept for the life of the process; C++ makes this initialisation
    // safe when threads race to it.
    static EVP_MAC* const mac = [] {
        EVP_MAC* m = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        if (m == nullptr) broken("fetch");
        return m;
    }();
    return mac;
}

Mac hmac_sha256(std::string_view key, std::string_view data) {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac_algorithm()),
                                                                  EVP_MAC_CTX_free);
    if (!ctx) broken("context");
    char digest_name[] = "SHA256";
    // The size 0 makes OpenSSL measure the name with strlen. The parameter only points at
    // digest_name, so the array must outlive the init call.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
        broken("init");
    }
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        broken("update");
    }
    Mac out{};
    std::size_t length = 0;
    if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) broken("final");
    return out;
}

// A view, not a copy: the Mac must outlive its use. A temporary lasts until the end of the full
// expression.
std::string_view as_text(const Mac& mac) { return {reinterpret_cast<const char*>(mac.data()), mac.size()}; }

bool blank(char c) { return c == ' ' || c == '\t'; }

// Blanks around the value dropped, inner runs of them folded to one space.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (char c : value) {
        if (blank(c)) {
            // Leading blanks leave this false, and trailing ones are never written because no
            // character follows: "  a \t b " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace sigv4_detail

std::string amz_date(support::UtcTime t) {
    const support::CivilTime c = support::to_civil(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute,
                       std::min(c.second, 59u));
}

Signature sign(const SigningRequest& request, const Credentials& credentials, std::string_view region,
               std::string_view service, support::UtcTime t) {
    using namespace sigv4_detail;
    const std::string timestamp = amz_date(t);
    const std::string date = timestamp.substr(0, 8);

    // Sorted in a copy, by name, since the signature depends on the order and the request is
    // const.
    auto headers = request.headers;
    std::ranges::sort(headers, {}, &std::pair<std::string, std::string>::first);

    Signature s;
    std::string canonical_headers;
    for (const auto& [name, value] : headers) {
        // Each header ends in a line feed, so the format below leaves the blank line that must
        // precede the signed names.
        canonical_headers += name + ':' + canonical_value(value) + '\n';
        if (!s.signed_headers.empty()) s.signed_headers += ';';
        s.signed_headers += name;
    }
    s.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonical_uri,
                                      request.canonical_query, canonical_headers, s.signed_headers,
                                      request.payload_sha256);

    const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
    s.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                                   multi_hasher::sha256_hex(s.canonical_request));

    // Each step's raw 32 bytes, not their hex, key the next one; the order date, region, service
    // must match the scope.
    const Mac date_key = hmac_sha256(std::string("AWS4") + std::string(credentials.secret_key), date);
    const Mac region_key = hmac_sha256(as_text(date_key), region);
    const Mac service_key = hmac_sha256(as_text(region_key), service);
    const Mac signing_key = hmac_sha256(as_text(service_key), "aws4_request");
    s.signature = multi_hasher::to_hex_string(as_text(hmac_sha256(as_text(signing_key), s.string_to_sign)));

    s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key, scope, s.signed_headers, s.signature);
    return s;
}

}  // namespace response::recovery::aws_s3
