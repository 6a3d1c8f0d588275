/*
 * Turns each agent operation into HTTP requests to the management server or to the storage
 * addresses it hands out. Operations aimed at the server take its address from the config, add
 * their own headers and then the caller's to the pending headers of the shared web client, and
 * send. A request takes the pending headers with it, so no other request may come between adding
 * headers and sending. The remembered upload host also outlives an operation: one upload shapes
 * the address order of the next. The free functions write JSON and sort addresses without touching
 * client state.
 */
#include "agent/api/api_client.hpp"

#include <algorithm>

#include "agent/api/json_reply.hpp"
#include "agent_web/proxy_info.hpp"
#include "agent_web/url.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace agent::api {

namespace {

using agent_web::modern::BorrowedBody;
using agent_web::modern::Method;

constexpr std::string_view TARGET = "agent::api";
constexpr std::string_view CONTENT_TYPE_JSON = "application/json";

// Appends the value to `out`, calling itself for nested values, and stops at the first string or
// key that `append_json_string` refuses. On false `out` still holds the part written so far, so
// the caller must drop it. Members keep insertion order: b = [1, true] followed by a = null gives
// {"b":[1,true],"a":null}.
bool write_ordered(const nlohmann::ordered_json& value, std::string& out) {
    using T = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded: out += "null"; return true;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return true;
        case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
        // Read through its own unsigned type, so a value above the signed 64-bit maximum keeps its
        // digits.
        case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
        case T::number_float: {
            const double v = value.get<double>();
            out += support::format_double(v);
            return true;
        }
        case T::string: return support::append_json_string(out, value.get_ref<const std::string&>());
        // JSON has no binary type; null keeps the surrounding array or object well formed.
        case T::binary: out += "null"; return true;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                if (!write_ordered(item, out)) return false;
            }
            out += ']';
            return true;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ',';
                first = false;
                if (!support::append_json_string(out, k)) return false;
                out += ':';
                if (!write_ordered(v, out)) return false;
            }
            out += '}';
            return true;
        }
    }
    return false;
}

}  // namespace

// The partial text goes away with `out` on failure, so a caller gets a whole document or an error.
std::expected<std::string, JsonError> write_ordered_json(const nlohmann::ordered_json& value) {
    std::string out;
    if (!write_ordered(value, out)) return std::unexpected(JsonError("text contains invalid UTF-8 characters"));
    return out;
}

std::string upload_url_host(std::string_view url) {
    auto parsed = agent_web::parse_url(url);
    if (!parsed || !parsed->host) return {};
    return *parsed->host;
}

// Elements of another type are skipped without failing the list: ["a", 5, "b"] gives a and b. An
// empty result is no error here; `upload_via_upload_urls` reports it as exhausted addresses.
std::vector<std::string> upload_url_candidates(const nlohmann::json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> order_upload_urls(std::vector<std::string> urls,
                                           const std::optional<std::string>& remembered) {
    if (!remembered) return urls;
    // Only exact host matches move, and both groups keep their order: with h2 remembered,
    // addresses on h1, h2, h3, h2 become h2, h2, h1, h3. A text that is no URL compares as an
    // empty host, so it stays in the list.
    std::stable_partition(urls.begin(), urls.end(),
                          [&](const std::string& url) { return upload_url_host(url) == *remembered; });
    return urls;
}

// `host` is taken by value so that its texts can be moved out. The remembered upload host starts
// absent, which leaves the first upload in the server's order.
ApiClient::ApiClient(agent_web::modern::WebClient web, config::AgentConfig config, agent_types::HostInfo host,
                     std::optional<std::string> dudiz_hash)
    : web_(std::move(web)),
      config_(std::move(config)),
      hostname_(std::move(host.hostname)),
      domain_(std::move(host.domain)),
      address_(std::move(host.ip)),
      dudiz_hash_(std::move(dudiz_hash)) {}

// The proxy goes onto the web client before that client and the config are moved into the result;
// `config` must not be read after that move.
std::expected<ApiClient, support::BoxedError> ApiClient::create(config::AgentConfig config,
                                                                std::optional<std::string> dudiz_hash,
                                                                const support::HostRoot& root) {
    agent_types::HostInfo host = agent_types::HostInfo::create(root);
    agent_web::modern::WebClient web;
    if (auto text = config.proxy()) {
        // A text that does not parse leaves the client on the direct route.
        if (auto proxy = agent_web::proxy_info::ProxyInfo::parse(*text)) {
            if (auto set = web.set_proxy(*proxy); !set) return std::unexpected(support::BoxedError(set.error()));
        }
    }
    return ApiClient(std::move(web), std::move(config), std::move(host), std::move(dudiz_hash));
}

// Stops at the first header that fails; those before it in the list have already been added to the
// web client by then.
std::expected<void, support::BoxedError> ApiClient::add_own(
    std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
    for (const auto& [name, value] : headers) {
        if (auto added = web_.add_header(name, value); !added) return std::unexpected(support::BoxedError(added.error()));
    }
    return {};
}

// Returns nothing because a bad caller header must not stop the request: it is logged by name,
// without its value, and the rest are still added.
void ApiClient::add_caller(const CallerHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (auto added = web_.add_header(name, value); !added) {
            support::log::error(TARGET, "Failed to set header {}: {}", name, added.error().display());
        }
    }
}

// Replaces the earlier host in either case. Clearing it for an address without a host makes
// `order_upload_urls` leave the next list as it came.
void ApiClient::remember_upload_host(std::string_view url) {
    auto parsed = agent_web::parse_url(url);
    if (parsed && parsed->host) {
        remembered_upload_host_ = *parsed->host;
    } else {
        remembered_upload_host_.reset();
    }
}

std::vector<std::string> ApiClient::order_upload_urls(std::vector<std::string> urls) const {
    // The `api::` qualifier is required: inside the class the member of the same name hides the
    // free function, and the two-argument call would not compile.
    return api::order_upload_urls(std::move(urls), remembered_upload_host_);
}

// Sends no "Authorization" header, unlike the upload and job requests. The dudiz hash goes along
// only when the client was created with one.
std::expected<Reply, support::BoxedError> ApiClient::register_agent(const ApiRequest& request,
                                                                   const CallerHeaders& headers) {
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    if (auto r = add_own({{"Content-Type", CONTENT_TYPE_JSON}, {"version", API_VERSION}}); !r) {
        return std::unexpected(r.error());
    }
    if (dudiz_hash_) {
        if (auto r = web_.add_dudiz_hash_header(*dudiz_hash_); !r) {
            return std::unexpected(support::BoxedError(r.error()));
        }
    }
    // The header is the inverse of the setting: versioning enabled sends "false", disabled sends
    // "true".
    if (auto r = add_own({{"ignoreVersioning", config_.versioning_enabled() ? "false" : "true"}}); !r) {
        return std::unexpected(r.error());
    }
    add_caller(headers);
    auto body = request.serialize();
    if (!body) return std::unexpected(support::BoxedError(body.error()));
    auto reply = web_.post(*api + "/api/agents/register", std::move(*body));
    if (!reply) return std::unexpected(support::BoxedError(ApiClientError(reply.error())));
    return std::move(*reply);
}

// Works in three stages: fetch the address list, try the addresses until storage takes the data,
// then report completion. `data` is only borrowed, so it must stay valid until this returns.
std::expected<Reply, support::BoxedError> ApiClient::upload_via_upload_urls(std::string_view data,
                                                                           const CallerHeaders& headers,
                                                                           bool notify) {
    support::log::info(TARGET, "Getting upload urls");
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    // Kept in a local because both API requests of this upload send it and `add_own` takes views,
    // not copies.
    const std::string auth = authorization();
    if (auto r = add_own({{"Authorization", auth}, {"version", API_VERSION}}); !r) return std::unexpected(r.error());
    add_caller(headers);
    auto list = web_.get(*api + "/api/agents/uploadUrl");
    if (!list) return std::unexpected(support::BoxedError(ApiClientError::fetch_upload_urls(list.error())));
    // The status of the list reply is not looked at, only its body. An error reply whose body is a
    // JSON object therefore yields no candidates and ends as exhausted addresses, while a body
    // that cannot be read as JSON fails here.
    auto value = read_json_reply(list->body);
    if (!value) return std::unexpected(value.error());
    const auto candidates = order_upload_urls(upload_url_candidates(*value));
    support::log::debug(TARGET, "Received {} upload URLs to try", candidates.size());

    std::optional<Reply> stored;
    // Counts from 1 and identifies the address in the log lines, which do not print the address
    // itself.
    std::size_t attempt = 0;
    for (const auto& url : candidates) {
        ++attempt;
        // Needed inside the loop, as the previous request took the pending headers with it. Only
        // the caller's headers are added for storage; "Authorization" is meant for the API and is
        // not set again here.
        add_caller(headers);
        auto put = web_.send({Method::Put, url, {}, BorrowedBody{data}});
        if (!put) {
            support::log::warn(TARGET, "Failed to upload to url #{}: {}", attempt, put.error().display());
            continue;
        }
        // 403: storage that refuses to overwrite an object it already holds.
        if (!put->is_success() && put->status != 403) {
            support::log::warn(TARGET, "Failed to upload to url #{}: storage answered HTTP {}", attempt, put->status);
            continue;
        }
        // Runs only for an address that was accepted, 403 included, so a failed attempt never
        // changes which host the next upload tries first.
        remember_upload_host(url);
        support::log::debug(TARGET, "Successfully uploaded to URL #{}", attempt);
        stored = std::move(*put);
        break;
    }
    // Reached with nothing stored both when every attempt failed and when the list held no
    // addresses.
    if (!stored) return std::unexpected(support::BoxedError(ApiClientError::exhausted_upload_urls()));

    if (auto r = add_own({{"Authorization", auth}, {"Content-Type", CONTENT_TYPE_JSON}, {"version", API_VERSION}});
        !r) {
        return std::unexpected(r.error());
    }
    add_caller(headers);
    // Without `notify` the caller gets storage's own reply, which can be the accepted 403. With
    // it, the reply to the completion request is returned instead, whatever its status.
    if (!notify) return std::move(*stored);
    support::log::debug(TARGET, "Notifying API upload has completed");
    auto done = web_.post_empty(*api + "/api/agents/uploadCompleted");
    if (!done) return std::unexpected(support::BoxedError(ApiClientError(done.error())));
    return std::move(*done);
}

// Drops the status and keeps only the body; a caller that must tell an error reply from a list
// needs `memscan_upload_urls_reply`.
std::expected<nlohmann::json, support::BoxedError> ApiClient::memscan_upload_urls(
    const std::vector<MemscanHashes>& entries, const CallerHeaders& headers) {
    auto reply = memscan_upload_urls_reply(entries, headers);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return read_json_reply(reply->body);
}

std::expected<Reply, support::BoxedError> ApiClient::memscan_upload_urls_reply(
    const std::vector<MemscanHashes>& entries, const CallerHeaders& headers) {
    support::log::info(TARGET, "Getting memscan upload urls");
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    const std::string auth = authorization();
    if (auto r = add_own({{"Authorization", auth}, {"version", API_VERSION}, {"Content-Type", CONTENT_TYPE_JSON}});
        !r) {
        return std::unexpected(r.error());
    }
    add_caller(headers);
    std::string body;
    // The writer appends to `body`, so `body` may be moved into the request only after `finish`.
    // No entries gives an empty array, and the request is still sent.
    support::JsonWriter w(body);
    w.begin_array();
    for (const auto& e : entries) {
        w.begin_object().field("md5", e.md5).field("sha1", e.sha1).field("sha256", e.sha256).end_object();
    }
    w.end_array();
    // `finish` is where a write error from the chained calls above is picked up; checking it
    // before the post keeps an incomplete array from being sent.
    if (auto ok = w.finish(); !ok) return std::unexpected(support::BoxedError(JsonError::from_write_error(ok.error())));
    auto reply = web_.post(*api + "/api/agents/uploadUrls", std::move(body));
    if (!reply) return std::unexpected(support::BoxedError(ApiClientError::fetch_upload_urls(reply.error())));
    return std::move(*reply);
}

// Does not consult the config, so it works without an API URL, and it adds neither "Authorization"
// nor "version". The remembered upload host is left as it is.
std::expected<Reply, support::BoxedError> ApiClient::put_raw(std::string_view url, std::string_view data,
                                                            const CallerHeaders& headers) {
    support::log::info(TARGET, "Putting raw data");
    add_caller(headers);
    auto reply = web_.send({Method::Put, std::string(url), {}, BorrowedBody{data}});
    if (!reply) return std::unexpected(support::BoxedError(ApiClientError(reply.error())));
    return std::move(*reply);
}

// Leaves the job's headers pending, so the next request on this web client has to be the matching
// `send_job_post`; another one in between would take them. The job id travels in the "job" header,
// not in the address.
std::expected<std::string, support::BoxedError> ApiClient::begin_job_post(std::string_view action,
                                                                         std::string_view job_id) {
    const auto api = config_.api_url();
    if (!api) return std::unexpected(support::BoxedError(ApiClientError::no_api()));
    const std::string auth = authorization();
    if (auto r = add_own({{"Authorization", auth},
                          {"Content-Type", CONTENT_TYPE_JSON},
                          {"job", job_id},
                          {"version", API_VERSION}});
        !r) {
        return std::unexpected(r.error());
    }
    // The action is joined directly to "job": "complete" gives /api/agents/completejob.
    return *api + "/api/agents/" + std::string(action) + "job";
}

// A transport failure is boxed as the plain web error, not wrapped in an `ApiClientError` as in
// `register_agent` or `put_raw`; code that inspects the boxed type must allow for both.
std::expected<Reply, support::BoxedError> ApiClient::send_job_post(const std::string& url, std::string_view body) {
    // Read in place: a result of many MiB is not copied.
    auto reply = web_.send({Method::Post, url, {}, BorrowedBody{body}});
    if (!reply) return std::unexpected(support::BoxedError(reply.error()));
    return std::move(*reply);
}

std::expected<Reply, support::BoxedError> ApiClient::finish_job(std::string_view action, std::string_view job_id,
                                                               const std::optional<nlohmann::ordered_json>& body) {
    auto url = begin_job_post(action, job_id);
    if (!url) return std::unexpected(std::move(url.error()));
    std::string text = R"({"message":"job complete"})";
    // Absent and null differ: no body sends the default text, while a body holding JSON null is
    // present and sends the text null.
    if (body) {
        // Its headers are in already: a body that cannot be written leaves them pending.
        auto written = write_ordered_json(*body);
        if (!written) return std::unexpected(support::BoxedError(ApiClientError::json()));
        text = std::move(*written);
    }
    return send_job_post(*url, text);
}

// The text is passed on without a check that it is JSON, and it is borrowed, so it must outlive
// the call.
std::expected<Reply, support::BoxedError> ApiClient::finish_job_text(std::string_view action,
                                                                    std::string_view job_id, std::string_view body) {
    auto url = begin_job_post(action, job_id);
    if (!url) return std::unexpected(std::move(url.error()));
    return send_job_post(*url, body);
}

std::expected<Reply, support::BoxedError> ApiClient::complete_job(std::string_view job_id,
                                                                 const std::optional<nlohmann::ordered_json>& body) {
    return finish_job("complete", job_id, body);
}

std::expected<Reply, support::BoxedError> ApiClient::fail_job(std::string_view job_id,
                                                             const std::optional<nlohmann::ordered_json>& body) {
    return finish_job("fail", job_id, body);
}

std::expected<Reply, support::BoxedError> ApiClient::complete_job_text(std::string_view job_id,
                                                                      std::string_view body) {
    return finish_job_text("complete", job_id, body);
}

}  // namespace agent::api
