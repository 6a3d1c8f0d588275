#include "agent_types/survey/ids.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "agent_types/survey/traits.hpp"
#include "support/text.hpp"

namespace agent_types::survey::ids {

namespace {

std::string hex_text(const unsigned char* bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

[[noreturn]] void digest_failed() {
    // SHA-1 of bytes in memory has no failure mode of its own; reaching this
    // means the crypto library is unusable, and no identifier can be trusted.
    std::fputs("agent_types::survey::ids: the SHA-1 digest failed\n", stderr);
    std::abort();
}

}  // namespace

std::string sha1_id(std::span<const std::string_view> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) digest_failed();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    for (std::string_view part : parts) {
        if (!ok) break;
        ok = EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, md, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != 20) digest_failed();
    return hex_text(md, length);
}

std::string sha1_id(std::initializer_list<std::string_view> parts) {
    return sha1_id(std::span<const std::string_view>(parts.begin(), parts.size()));
}

std::string_view first_label(std::string_view text) { return text.substr(0, text.find('.')); }

std::string first_label(const std::optional<std::string>& text) {
    if (!text) return {};
    return std::string(first_label(std::string_view(*text)));
}

OwnerParts split_owner(std::string_view owner) {
    OwnerParts parts;
    std::size_t first = owner.find('\\');
    parts.domain = owner.substr(0, first);
    if (first != std::string_view::npos) {
        std::string_view rest = owner.substr(first + 1);
        parts.user = rest.substr(0, rest.find('\\'));
    }
    return parts;
}

std::string account_id(std::string_view name, const std::optional<std::string>& domain,
                        const std::optional<std::string>& uid) {
    std::string lower_name = support::to_lower(name);
    std::string lower_label = support::to_lower(first_label(domain));
    return sha1_id({lower_name, lower_label, traits::text_or_empty(uid)});
}

std::string process_account_id(const std::optional<std::string>& owner, const std::optional<std::string>& uid) {
    std::string owner_text = traits::text_or_empty(owner);
    OwnerParts parts = split_owner(owner_text);
    std::string lower_user = support::to_lower(parts.user);
    std::string lower_label = support::to_lower(first_label(parts.domain));
    return sha1_id({lower_user, lower_label, traits::text_or_empty(uid)});
}

std::string file_item_id(std::string_view word, std::string_view sha1, std::string_view path_text) {
    return sha1_id({word, sha1, path_text});
}

std::string process_id(const std::optional<std::string>& process_sha1, std::string_view path_text) {
    return sha1_id({"process", traits::text_or_empty(process_sha1), path_text});
}

std::string memscan_item_id(std::string_view image_sha1, const std::optional<std::string>& protection) {
    return sha1_id({"", image_sha1, traits::text_or_empty(protection)});
}

std::string script_item_id(const std::optional<std::string>& content_sha1, std::string_view process_path_text,
                           const std::optional<std::string>& type) {
    return sha1_id({"script", traits::text_or_empty(content_sha1), process_path_text, traits::text_or_empty(type)});
}

std::string connection_item_id(std::string_view remote_addr) { return sha1_id({remote_addr}); }

std::string connection_instance_id(std::string_view local_addr, std::uint16_t local_port,
                                   std::string_view remote_addr, std::uint16_t remote_port,
                                   std::string_view proto, const std::optional<std::string>& process_id,
                                   const std::optional<support::UtcTime>& found_on) {
    std::string local_port_text = traits::number_text(local_port);
    std::string remote_port_text = traits::number_text(remote_port);
    std::string process_id_text = traits::text_or_empty(process_id);
    std::string time_text = traits::time_text_or_now(found_on);
    return sha1_id({"connection", local_addr, local_port_text, remote_addr, remote_port_text, proto,
                    process_id_text, time_text});
}

}  // namespace agent_types::survey::ids
