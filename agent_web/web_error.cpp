/*
 * Turns an HTTP client error into user text, a debug form and an optional cause. Each method picks
 * its result by kind_ and reads the alternative of payload_ that belongs to it, so the two must
 * agree: the header's factories set them together, and a mismatch would make std::get throw.
 */
#include "agent_web/web_error.hpp"

namespace agent_web {

namespace {
std::string reason_text(const std::optional<std::string>& reason) {
    return reason ? *reason : std::string("unspecified reason");
}
}  // namespace

std::optional<std::string> WebError::reason() const {
    // get_if instead of get, because kinds such as Build or General hold another alternative; they
    // give nullopt, just like a Get without a reason.
    if (const auto* r = std::get_if<std::optional<std::string>>(&payload_)) return *r;
    return std::nullopt;
}

std::string WebError::display() const {
    switch (kind_) {
        case Kind::Build: return "Unable to build web client";
        case Kind::Post: return "Unable to post data: " + reason_text(reason());
        case Kind::Get: return "Unable to get data: " + reason_text(reason());
        case Kind::Put: return "Unable to put data: " + reason_text(reason()) + ",";
        case Kind::Header: return "Unable to add header";
        case Kind::Proxy: return "Unable to setup proxy";
        case Kind::IO: return "Unable to perform IO: " + std::get<support::IoError>(payload_).display();
        case Kind::General: return "General Error: " + std::get<std::string>(payload_);
    }
    // Reached only when kind_ holds a value outside the enum; a new Kind needs its own case above,
    // or its text comes out empty.
    return {};
}

std::string WebError::debug() const {
    switch (kind_) {
        case Kind::Build: return "Build";
        case Kind::Post: return "Post(" + support::debug_optional(reason()) + ")";
        case Kind::Get: return "Get(" + support::debug_optional(reason()) + ")";
        case Kind::Put: return "Put(" + support::debug_optional(reason()) + ")";
        case Kind::Header: return "Header";
        case Kind::Proxy: return "Proxy";
        case Kind::IO: return "IO(" + std::get<support::IoError>(payload_).debug() + ")";
        case Kind::General: return "General(" + support::debug_quote(std::get<std::string>(payload_)) + ")";
    }
    return {};
}

std::optional<support::BoxedError> WebError::source() const {
    if (kind_ == Kind::IO) return support::BoxedError(std::get<support::IoError>(payload_));
    return std::nullopt;
}

}  // namespace agent_web
