#pragma once
// What the S3 upload tests share: the loopback S3 peer with the test leaf for
// the S3 names, the connect-to seam that sends every new client there, and
// the trust of the signed path (the host store, pointed at the test CA).
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_web/modern.hpp"
#include "agent_web/tests/rig.hpp"
#include "response/recovery/recovery.hpp"

namespace s3_testing {

inline const std::pair<std::string, std::string> RIG_KEYS{"AKIDRIGTEST", "rig/secret+key"};

// Every client made while this lives connects to 127.0.0.1:<port>.
class ConnectTo {
public:
    explicit ConnectTo(int port) { agent_web::modern::set_test_connect_to(static_cast<std::uint16_t>(port)); }
    ~ConnectTo() { agent_web::modern::set_test_connect_to(std::nullopt); }
    ConnectTo(const ConnectTo&) = delete;
    ConnectTo& operator=(const ConnectTo&) = delete;
};

// The host store trusts the test CA while this lives.
class TrustTestCa {
public:
    TrustTestCa() {
        if (const char* old = std::getenv("SSL_CERT_FILE")) previous_ = old;
        ::setenv("SSL_CERT_FILE", rig::pki("ca.pem").c_str(), 1);
    }
    ~TrustTestCa() {
        if (previous_) {
            ::setenv("SSL_CERT_FILE", previous_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }
    TrustTestCa(const TrustTestCa&) = delete;
    TrustTestCa& operator=(const TrustTestCa&) = delete;

private:
    std::optional<std::string> previous_;
};

// The rig over TLS with the S3 leaf; checking signatures for RIG_KEYS when `verify`.
inline rig::ServerOptions s3_rig(nlohmann::json script = nlohmann::json::array(), bool verify = false) {
    rig::ServerOptions o;
    o.script = std::move(script);
    o.cert = rig::pki("s3-chain.pem");
    o.key = rig::pki("s3.key");
    if (verify) o.s3_keys = RIG_KEYS;
    return o;
}

inline response::recovery::UploadSettings short_settings() {
    response::recovery::UploadSettings s;
    s.limits = rig::short_limits();
    return s;
}

inline response::recovery::S3Target unsigned_target(std::string bucket = "b", std::string region = "eu-west-1") {
    return {std::nullopt, std::nullopt, std::move(region), std::move(bucket)};
}

inline response::recovery::S3Target signed_target(std::string bucket = "bkt", std::string region = "eu-west-1") {
    return {RIG_KEYS.first, RIG_KEYS.second, std::move(region), std::move(bucket)};
}

// A logged request's header names in wire order, lower-cased.
inline std::vector<std::string> header_names(const nlohmann::json& request) {
    std::vector<std::string> names;
    for (const auto& h : request["headers"]) {
        std::string n = h[0].get<std::string>();
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(std::move(n));
    }
    return names;
}

// A logged request's header value, by lower-case name ("" when absent).
inline std::string header(const nlohmann::json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
        std::string n = h[0].get<std::string>();
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == name) return h[1].get<std::string>();
    }
    return "";
}

}  // namespace s3_testing
