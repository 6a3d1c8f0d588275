/*
 * Writes the request as one JSON object in a fixed key order, streaming straight into the returned
 * string.
 */
#include "agent/api/request.hpp"

#include "support/json_writer.hpp"

namespace agent::api {

std::expected<std::string, JsonError> ApiRequest::serialize() const {
    std::string out;
    support::JsonWriter w(out);
    w.begin_object();
    w.key("hostInfo");
    if (hostInfo) {
        hostInfo->write_json(w);
    } else {
        w.null();
    }
    w.field("token", token);
    // The test drops the key altogether, whereas an absent `token` is still written, as null.
    if (serverKey) w.field("serverKey", *serverKey);
    w.field("platform", platform);
    w.field("acceptFileJobs", acceptFileJobs);
    w.field("currentJob", currentJob);
    w.field("friendlyName", friendlyName);
    if (authenticator) w.field("authenticator", *authenticator);
    w.field("isInstalled", isInstalled);
    if (error) w.field("error", *error);
    if (metrics) w.key("metrics").value(*metrics);
    w.end_object();
    // Individual writes go unchecked above; a failure in one surfaces here, before `out` is
    // returned.
    if (auto done = w.finish(); !done) return std::unexpected(JsonError::from_write_error(done.error()));
    return out;
}

}  // namespace agent::api
