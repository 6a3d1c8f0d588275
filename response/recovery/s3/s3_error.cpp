#include "response/recovery/s3/s3_error.hpp"

#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "support/text.hpp"

namespace response::recovery::aws_s3 {

namespace s3_error_detail {

constexpr std::size_t SHOWN_BYTES = 1024;

// At most SHOWN_BYTES of `bytes`, as valid UTF-8, trimmed.
std::string shown(std::string_view bytes) {
    return std::string(support::trim(support::utf8_lossy(bytes.substr(0, SHOWN_BYTES))));
}

// Code and Message of an S3 error document; nothing unless the body is XML
// whose root is <Error> with a non-empty <Code>.
std::optional<std::pair<std::string, std::string>> code_and_message(std::string_view body) {
    pugi::xml_document doc;
    const auto parsed =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return std::nullopt;
    const pugi::xml_node error = doc.document_element();
    if (std::string_view(error.name()) != "Error") return std::nullopt;
    std::string code = shown(error.child("Code").text().get());
    if (code.empty()) return std::nullopt;
    return std::pair{std::move(code), shown(error.child("Message").text().get())};
}

}  // namespace s3_error_detail

std::string s3_error_text(std::uint16_t status, std::string_view body) {
    using namespace s3_error_detail;
    if (auto parts = code_and_message(body)) {
        if (parts->second.empty()) return fmt::format("S3 upload failed with status {}: {}", status, parts->first);
        return fmt::format("S3 upload failed with status {}: {}: {}", status, parts->first, parts->second);
    }
    const std::string text = shown(body);
    if (text.empty()) return fmt::format("S3 upload failed with status {}", status);
    return fmt::format("S3 upload failed with status {}: {}", status, text);
}

}  // namespace response::recovery::aws_s3
