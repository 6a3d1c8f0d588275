/*
 * Describes why a REST operation failed as a kind plus, for two kinds, the web error behind it.
 * Operations build it through the converting constructor or the named factories and box it for
 * their callers, who tell cases apart by `kind()`.
 */
#pragma once
// The REST client's error.
#include <optional>
#include <string>

#include "agent_web/web_error.hpp"
#include "support/error.hpp"

namespace agent::api {

class ApiClientError {
public:
    enum class Kind {
        NoApi,
        Generic,
        Json,
        FetchUploadUrls,
        ExhaustedUploadUrls,
        ExhaustedDownloadUrls,
        ExceededJobFetchRetries
    };

    // A web error becomes `Generic`.
    ApiClientError(agent_web::WebError e) : kind_(Kind::Generic), web_(std::move(e)) {}  // NOLINT
    // These factories are the way to get a kind other than Generic, since the constructor taking a
    // kind is private. That keeps a web error from being missing where the kind promises one.
    static ApiClientError no_api() { return ApiClientError(Kind::NoApi); }
    static ApiClientError json() { return ApiClientError(Kind::Json); }
    static ApiClientError fetch_upload_urls(agent_web::WebError e) {
        ApiClientError out(Kind::FetchUploadUrls);
        out.web_ = std::move(e);
        return out;
    }
    static ApiClientError exhausted_upload_urls() { return ApiClientError(Kind::ExhaustedUploadUrls); }
    static ApiClientError exhausted_download_urls() { return ApiClientError(Kind::ExhaustedDownloadUrls); }
    static ApiClientError exceeded_job_fetch_retries() { return ApiClientError(Kind::ExceededJobFetchRetries); }

    Kind kind() const { return kind_; }
    // The carried web error of Generic and FetchUploadUrls.
    const std::optional<agent_web::WebError>& web_error() const { return web_; }

    std::string display() const;
    std::string debug() const;
    // Generic reports its web error; FetchUploadUrls shows it but reports none.
    std::optional<support::BoxedError> source() const;

    // Compares the kind and the carried web error, so two Generic errors with different causes are
    // unequal.
    friend bool operator==(const ApiClientError&, const ApiClientError&) = default;

private:
    explicit ApiClientError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<agent_web::WebError> web_;
};

}  // namespace agent::api
