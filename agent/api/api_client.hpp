#pragma once
// The agent's client of the management server's REST API.
//
// Each operation inserts the headers its request needs into the web client's
// pending headers right before that request, sends it and hands back the
// server's reply whatever its status; only the upload loop judges the status
// of storage's replies (`upload_via_upload_urls`). Failures come back boxed: an
// `ApiClientError`, a `WebError`, a text-decoding error or a `JsonError`.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/api/api_client_error.hpp"
#include "agent/api/request.hpp"
#include "agent/config/agent_config.hpp"
#include "agent_web/modern.hpp"
#include "support/error.hpp"
#include "support/host.hpp"

namespace agent::api {

inline constexpr std::string_view API_VERSION = "2.2.1";

using Reply = agent_web::modern::Reply;
// (name, value) pairs a caller adds after an operation's own headers.
using CallerHeaders = std::vector<std::pair<std::string, std::string>>;

// The digests of one memory image that wants an upload address.
struct MemscanHashes {
    std::string md5;
    std::string sha1;
    std::string sha256;
};

// The host of an upload address as the ordering compares it: the host of the
// text read as a URL; empty when the text is no URL or has no host.
std::string upload_url_host(std::string_view url);

// The candidates of an upload-address list: the string elements of an array,
// in order; any other value gives none.
std::vector<std::string> upload_url_candidates(const nlohmann::json& list);

// Stable reorder: addresses on `remembered` first, the others after them,
// each group in the order given. No remembered host: unchanged.
std::vector<std::string> order_upload_urls(std::vector<std::string> urls, const std::optional<std::string>& remembered);

class ApiClient {
public:
    // Builds the host description and a web client; a configured proxy text
    // that does not parse is dropped (direct route), one that parses but
    // cannot be applied fails with its `WebError`.
    [[nodiscard]] static std::expected<ApiClient, support::BoxedError> create(
        config::AgentConfig config, std::optional<std::string> dudiz_hash,
        const support::HostRoot& root = support::HostRoot::real());

    // POST /api/agents/register with the request's JSON text.
    [[nodiscard]] std::expected<Reply, support::BoxedError> register_agent(const ApiRequest& request,
                                                                          const CallerHeaders& headers = {});

    // GET /api/agents/uploadUrl, PUT `data` to the addresses received until
    // storage answers 200-299 or 403 (it already holds the object), then (with
    // `notify`) POST /api/agents/uploadCompleted. A transport failure or any
    // other status is a failed attempt (WARN) and the next address is tried;
    // none left gives `ExhaustedUploadUrls`. The reply of the last request.
    // Every attempt reads `data` in place: it is never copied.
    [[nodiscard]] std::expected<Reply, support::BoxedError> upload_via_upload_urls(std::string_view data,
                                                                                  const CallerHeaders& headers,
                                                                                  bool notify);

    // The new agent's package (gzip bytes) from the first download source
    // ("cloudfront", "s3", "local") that serves it: GET
    // /api/agents/downloadUrl?source=<name> for the address, then GET that
    // address, both with "Authorization", "platform" and "version" "2.2.1".
    // A status outside 200-299 or a failed package GET moves to the next
    // source (WARN "Download via {} failed: {}"); a header that cannot be set,
    // an address request with no reply or an address that is not UTF-8 ends
    // the download. No API URL: `ApiClientError::no_api()`; every source
    // failed: "All download sources failed".
    [[nodiscard]] std::expected<std::string, support::BoxedError> download_agent();

    // POST /api/agents/uploadUrls with the digests; the reply body as JSON.
    [[nodiscard]] std::expected<nlohmann::json, support::BoxedError> memscan_upload_urls(
        const std::vector<MemscanHashes>& entries, const CallerHeaders& headers = {});
    // The same request; the reply as it came, whatever its status. A transport
    // failure gives `FetchUploadUrls`.
    [[nodiscard]] std::expected<Reply, support::BoxedError> memscan_upload_urls_reply(
        const std::vector<MemscanHashes>& entries, const CallerHeaders& headers = {});

    // PUT `data` to a full address with the caller's headers only; `data` is read in place.
    [[nodiscard]] std::expected<Reply, support::BoxedError> put_raw(std::string_view url, std::string_view data,
                                                                   const CallerHeaders& headers = {});

    // POST /api/agents/<action>job. The body is `body` written compactly in
    // its member order, else {"message":"job complete"}.
    [[nodiscard]] std::expected<Reply, support::BoxedError> finish_job(
        std::string_view action, std::string_view job_id, const std::optional<nlohmann::ordered_json>& body = {});
    [[nodiscard]] std::expected<Reply, support::BoxedError> complete_job(
        std::string_view job_id, const std::optional<nlohmann::ordered_json>& body = {});
    [[nodiscard]] std::expected<Reply, support::BoxedError> fail_job(
        std::string_view job_id, const std::optional<nlohmann::ordered_json>& body = {});
    // The same requests with a body already written (sent as given).
    [[nodiscard]] std::expected<Reply, support::BoxedError> finish_job_text(std::string_view action,
                                                                           std::string_view job_id,
                                                                           std::string_view body);
    [[nodiscard]] std::expected<Reply, support::BoxedError> complete_job_text(std::string_view job_id,
                                                                             std::string_view body);

    // POST /api/agents/heartbeat with the request's JSON text: up to three
    // tries, each setting "dudizHash", "ignoreVersioning" ("true" when
    // `versioning_disabled`), "Content-Type" and "version" "2.2.1.230" again,
    // 5 s apart (also after the third, through the clock's sleep). A failed
    // try logs ERROR "Unable to fetch jobs from API ({} retries remain): {})"
    // (target agent::api). Fails at once without an API URL, on a body that
    // cannot be written ("Error occurred while processing json") or a header
    // that cannot be set; after three failed POSTs "Exceeded job fetch retries".
    [[nodiscard]] std::expected<Reply, support::BoxedError> heartbeat(const ApiRequest& request,
                                                                     bool versioning_disabled);

    // One try of POST /api/agents/progress: "Authorization", "Content-Type",
    // "version" "2.2.1" (a failure fails the try), then the caller's headers
    // (one that cannot be set is logged and left out), then `body`.
    [[nodiscard]] std::expected<Reply, support::BoxedError> post_progress(std::string_view body,
                                                                         const CallerHeaders& headers);

    // The web client.
    agent_web::modern::WebClient& web() { return web_; }
    const config::AgentConfig& config() const { return config_; }
    const std::optional<std::string>& hostname() const { return hostname_; }
    const std::optional<std::string>& domain() const { return domain_; }
    const std::optional<std::string>& address() const { return address_; }
    const std::optional<std::string>& dudiz_hash() const { return dudiz_hash_; }

    // The host of the last upload address that answered.
    const std::optional<std::string>& remembered_upload_host() const { return remembered_upload_host_; }
    // Remembers the host of `url` (absent when it has none).
    void remember_upload_host(std::string_view url);
    // `order_upload_urls` with this client's remembered host.
    std::vector<std::string> order_upload_urls(std::vector<std::string> urls) const;

private:
    ApiClient(agent_web::modern::WebClient web, config::AgentConfig config, agent_types::HostInfo host,
              std::optional<std::string> dudiz_hash);

    // Own headers: the first failure ends the operation.
    [[nodiscard]] std::expected<void, support::BoxedError> add_own(
        std::initializer_list<std::pair<std::string_view, std::string_view>> headers);
    // Caller headers: a failure is logged and the header skipped.
    void add_caller(const CallerHeaders& headers);
    std::string authorization() const { return "agent " + config_.agent_id; }
    // The job posts: their headers inserted, the address to post to; then the post of a written body.
    [[nodiscard]] std::expected<std::string, support::BoxedError> begin_job_post(std::string_view action,
                                                                               std::string_view job_id);
    [[nodiscard]] std::expected<Reply, support::BoxedError> send_job_post(const std::string& url,
                                                                         std::string_view body);

    agent_web::modern::WebClient web_;
    config::AgentConfig config_;
    std::optional<std::string> hostname_;
    std::optional<std::string> domain_;
    std::optional<std::string> address_;
    std::optional<std::string> dudiz_hash_;
    std::optional<std::string> remembered_upload_host_;
};

// Writes an order-keeping JSON value compactly; a `JsonError` on text that is
// not UTF-8.
[[nodiscard]] std::expected<std::string, JsonError> write_ordered_json(const nlohmann::ordered_json& value);

}  // namespace agent::api
