#pragma once
// The error of the HTTP client and of the proxy setting.
#include <optional>
#include <string>
#include <variant>

#include "support/error.hpp"
#include "support/io_error.hpp"

namespace agent_web {

class WebError {
public:
    enum class Kind { Build, Post, Get, Put, Header, Proxy, IO, General };

    static WebError build() { return WebError(Kind::Build, std::monostate{}); }
    static WebError post(std::optional<std::string> reason) { return WebError(Kind::Post, std::move(reason)); }
    static WebError get(std::optional<std::string> reason) { return WebError(Kind::Get, std::move(reason)); }
    static WebError put(std::optional<std::string> reason) { return WebError(Kind::Put, std::move(reason)); }
    static WebError header() { return WebError(Kind::Header, std::monostate{}); }
    static WebError proxy() { return WebError(Kind::Proxy, std::monostate{}); }
    static WebError io(support::IoError error) { return WebError(Kind::IO, std::move(error)); }
    static WebError general(std::string text) { return WebError(Kind::General, std::move(text)); }

    Kind kind() const { return kind_; }
    // The reason of Post, Get and Put (absent for the others, or when none was given).
    std::optional<std::string> reason() const;

    // "Unable to get data: <reason>"; an absent reason reads "unspecified reason";
    // Put ends with ",".
    std::string display() const;
    // The variant name and its payload's debug form in parentheses:
    // `Get(Some("timed out"))`, `Put(None)`, `IO(Os { ... })`, `General("x")`, `Build`.
    std::string debug() const;
    // IO reports its I/O error; the others have no cause.
    std::optional<support::BoxedError> source() const;

    friend bool operator==(const WebError&, const WebError&) = default;

private:
    using Payload = std::variant<std::monostate, std::optional<std::string>, support::IoError, std::string>;
    WebError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

}  // namespace agent_web
