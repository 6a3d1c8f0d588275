// The self-update's package download against the loopback server: the API
// answers each source's address, a second server plays the storage that
// serves (or refuses) the package.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/api/api_client.hpp"
#include "agent/host_statics.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::api {
namespace {

using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErrWith;
using support::testing::IsOkAnd;
using test_util::config_for;
using test_util::make_client;
using test_util::wire_headers;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The package: binary, with a NUL and bytes that are no UTF-8.
const std::string PACKAGE = std::string("\x1f\x8b\x08\x00pkg\0\xff\xfe", 11);

// The source goes into the query as it stands, without escaping, which suits the plain names used
// here. The same string serves as the path of a scripted reply and as the expected request target,
// so the query has to match too.
std::string address_path(const std::string& source) { return "/api/agents/downloadUrl?source=" + source; }

// The body is the storage address itself as bare text, not wrapped in JSON.
json address_reply(const std::string& source, int status, const std::string& body) {
    return {{"method", "GET"}, {"path", address_path(source)}, {"status", status}, {"body", body}};
}

// The bytes go in as base64 because a JSON string has to be UTF-8, and PACKAGE holds 0xff and
// 0xfe.
json package_reply(const std::string& path, int status, const std::string& bytes) {
    return {{"method", "GET"}, {"path", path}, {"status", status}, {"body_b64", support::base64_encode(bytes)}};
}

// Targets keep the order in which the server lists its requests, so an exact match on the result
// checks the order of the sources as well as their number.
std::vector<std::string> targets_of(const rig::Server& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r["target"].get<std::string>());
    return out;
}

// The records of the download's own target, as "LEVEL message".
std::vector<std::string> download_lines(const CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        // Records of other targets are dropped, since the tests compare whole lists and an
        // unrelated line would break them.
        if (r.target != "agent::api") continue;
        // A level outside these three still yields a line, marked OTHER, so an unexpected record
        // fails an exact comparison instead of vanishing.
        const char* level = r.level == Level::Info ? "INFO" : r.level == Level::Warn ? "WARN"
                            : r.level == Level::Debug ? "DEBUG" : "OTHER";
        out.push_back(std::string(level) + " " + r.message);
    }
    return out;
}

// Every request carries the download's three headers with these values.
void expect_download_headers(const rig::Server& server) {
    // With no requests this loop checks nothing, so callers also compare the target list.
    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request["target"].get<std::string>());
        std::vector<std::pair<std::string, std::string>> own;
        for (const auto& [name, value] : wire_headers(request)) {
            // Only these three names are kept, so headers added by the HTTP layer don't matter. A
            // header sent twice would give a fourth entry and fail the match, and the order on the
            // wire counts too.
            if (name == "authorization" || name == "platform" || name == "version") own.emplace_back(name, value);
        }
        EXPECT_THAT(own, ElementsAre(std::pair<std::string, std::string>{"authorization", "agent 0f3a"},
                                     std::pair<std::string, std::string>{"platform", agent::platform_name()},
                                     std::pair<std::string, std::string>{"version", "2.2.1"}));
    }
}

TEST(AgentDownload, AFailedSourceMovesToTheNextAndBothRequestsCarryTheHeaders) {
    // Storage has to start before the API server, whose replies contain its URL.
    rig::Server storage({.script = json::array({package_reply("/pkg/cloudfront", 404, "NoSuchKey"),
                                                package_reply("/pkg/s3", 200, PACKAGE)})});
    // An address for "local" is on offer although s3 succeeds. A client that kept going after a
    // success would show up as a third API target.
    rig::Server api({.script = json::array({address_reply("cloudfront", 200, storage.url("/pkg/cloudfront")),
                                            address_reply("s3", 200, storage.url("/pkg/s3")),
                                            address_reply("local", 200, storage.url("/pkg/local"))})});
    auto client = make_client(config_for(api.url("")));
    // Capturing starts once the client exists, so the lists below hold only what the download
    // itself logs.
    CaptureLog log;

    EXPECT_THAT(client.download_agent(), IsOkAnd(Eq(PACKAGE)));

    // The list is exact: each source logs its name, then the address it received, and only the
    // failed one adds a warning. Success adds no line of its own.
    EXPECT_THAT(download_lines(log),
                ElementsAre("INFO Downloading new agent from cloudfront",
                            "DEBUG Received download url: " + storage.url("/pkg/cloudfront"),
                            "WARN Download via cloudfront failed: HTTP status 404",
                            "INFO Downloading new agent from s3",
                            "DEBUG Received download url: " + storage.url("/pkg/s3")));
    EXPECT_THAT(targets_of(api), ElementsAre(address_path("cloudfront"), address_path("s3")));
    EXPECT_THAT(targets_of(storage), ElementsAre("/pkg/cloudfront", "/pkg/s3"));
    expect_download_headers(api);
    expect_download_headers(storage);
}

// Whatever makes one source fail (its address refused, its package missing,
// too large or cut off), the next one is asked and serves the package.
TEST(AgentDownload, EachSourceFailureIsAWarningAndTheNextSourceServes) {
    struct Case {
        std::string label;
        json address;          // the API's reply for "cloudfront" (by default its body is the storage address)
        json storage_reply;    // storage's reply for /pkg/cloudfront, when asked
        std::string warning;   // the start of the WARN
        bool storage_asked;    // whether /pkg/cloudfront was requested
    };
    // A null storage reply leaves /pkg/cloudfront out of storage's script. The "wrong package"
    // bodies differ from PACKAGE, so fetching one of them would fail the result check as well as
    // the target check.
    const std::vector<Case> cases = {
        // An error reply whose body is a good address: that address is never fetched.
        {"address status 500", {{"status", 500}}, {{"status", 200}, {"body", "wrong package"}},
         "Download via cloudfront failed: HTTP status 500", false},
        {"address status 403", {{"status", 403}}, {{"status", 200}, {"body", "wrong package"}},
         "Download via cloudfront failed: HTTP status 403", false},
        {"file address", {{"status", 200}, {"body", "file:///etc/shadow"}}, json(nullptr),
         "Download via cloudfront failed: Unable to get data: ", false},
        {"package 404", {{"status", 200}}, {{"status", 404}, {"body", "NoSuchKey"}},
         "Download via cloudfront failed: HTTP status 404", true},
        {"package 403", {{"status", 200}}, {{"status", 403}, {"body", "AccessDenied"}},
         "Download via cloudfront failed: HTTP status 403", true},
        {"package past the cap", {{"status", 200}}, {{"status", 200}, {"action", "endless"}},
         "Download via cloudfront failed: Unable to get data: ", true},
        {"package dropped", {{"status", 200}}, {{"action", "drop"}},
         "Download via cloudfront failed: Unable to get data: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json storage_script = json::array({package_reply("/pkg/s3", 200, PACKAGE)});
        // The table holds only what differs between cases; method and path are filled in on a
        // copy, because the cases are const.
        if (!c.storage_reply.is_null()) {
            json reply = c.storage_reply;
            reply["method"] = "GET";
            reply["path"] = "/pkg/cloudfront";
            storage_script.push_back(reply);
        }
        rig::Server storage({.script = storage_script});
        json first = c.address;
        first["method"] = "GET";
        first["path"] = address_path("cloudfront");
        // The default address can't stand in the table, as storage's URL is known only once its
        // server runs. A body given by the case, such as the file address, is kept.
        if (!first.contains("body")) first["body"] = storage.url("/pkg/cloudfront");
        rig::Server api({.script = json::array({first, address_reply("s3", 200, storage.url("/pkg/s3"))})});
        auto client = make_client(config_for(api.url("")));
        auto limits = rig::short_limits();
        // 256 << 10 is 262144 bytes: ample for the 11 bytes of PACKAGE from s3, yet low enough for
        // the endless reply to hit it soon. The limit has to be set before the download starts.
        limits.max_reply_body = 256 << 10;
        client.web().set_limits(limits);
        CaptureLog log;

        EXPECT_THAT(client.download_agent(), IsOkAnd(Eq(PACKAGE)));

        std::vector<std::string> warnings;
        for (const auto& line : download_lines(log)) {
            // Dropping the 5 characters of "WARN " leaves the message alone.
            if (line.starts_with("WARN ")) warnings.push_back(line.substr(5));
        }
        // Exactly one warning is allowed, so s3 must succeed without one. Only its start is
        // compared, which leaves open the detail after "Unable to get data: ".
        EXPECT_THAT(warnings, ElementsAre(StartsWith(c.warning)));
        EXPECT_THAT(targets_of(api), ElementsAre(address_path("cloudfront"), address_path("s3")));
        std::vector<std::string> fetched{"/pkg/s3"};
        // When cloudfront's package was requested it comes before s3's, giving /pkg/cloudfront,
        // /pkg/s3; otherwise only /pkg/s3 is expected.
        if (c.storage_asked) fetched.insert(fetched.begin(), "/pkg/cloudfront");
        EXPECT_THAT(targets_of(storage), ElementsAreArray(fetched));
    }
}

// An address request with no reply, an address that is not UTF-8 or a
// header that cannot be set ends the download at once: no other source is asked.
TEST(AgentDownload, AFailedAddressRequestEndsTheDownload) {
    struct Case {
        std::string label;
        std::string agent_id;
        json address;  // the API's reply for "cloudfront"
        std::string error;
        // How many requests reach the API: 1 when the reply is at fault, 0 when the request can't
        // even be built.
        std::size_t requests;
    };
    // A dropped connection ends the download here, while the same drop during the package fetch
    // only moves on to the next source. The byte 0xff never occurs in UTF-8, and the CR LF in the
    // last agent id can't be part of a header value.
    const std::vector<Case> cases = {
        {"no reply", "0f3a", {{"action", "drop"}}, "Unable to get data: ", 1},
        {"not UTF-8", "0f3a", {{"status", 200}, {"body_b64", support::base64_encode("http://h/\xff")}},
         "stream did not contain valid UTF-8", 1},
        {"a header that cannot be set", "0f3a\r\nx: y", {{"status", 200}}, "Unable to add header", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        json first = c.address;
        first["method"] = "GET";
        first["path"] = address_path("cloudfront");
        rig::Server api({.defaults = json::array({first})});
        auto config = config_for(api.url(""));
        // The id has to be changed before the client is made from this config.
        config.agent_id = c.agent_id;
        auto client = make_client(config);
        CaptureLog log;

        EXPECT_THAT(client.download_agent(), IsErrWith(StartsWith(c.error)));

        // Going on to s3 would add a second address request and break this count.
        EXPECT_EQ(api.requests().size(), c.requests);
        // The failure comes back as the error alone, not also as the warning that marks a skipped
        // source.
        for (const auto& line : download_lines(log)) EXPECT_THAT(line, ::testing::Not(StartsWith("WARN"))) << line;
    }
}

TEST(AgentDownload, EverySourceFailingIsTheEndOfTheSources) {
    // One prefix entry covers every package path. All sources get the same address, /pkg/any, so
    // only the API targets and the warnings tell them apart.
    rig::Server storage({.defaults = json::array({{{"method", "GET"}, {"path_prefix", "/pkg/"}, {"status", 404}}})});
    rig::Server api({.defaults = json::array({{{"method", "GET"},
                                               {"path_prefix", "/api/agents/downloadUrl"},
                                               {"status", 200},
                                               {"body", storage.url("/pkg/any")}}})});
    auto client = make_client(config_for(api.url("")));
    CaptureLog log;

    auto r = client.download_agent();
    // A fatal assertion, because the next line reads the error, which exists only if the download
    // failed.
    ASSERT_THAT(r, IsErrWith(Eq("All download sources failed")));
    // The downcast gives null when the error holds another type. The missing API URL in the next
    // test does produce an ApiClientError, so callers can tell the two apart by type.
    EXPECT_EQ(r.error().downcast<ApiClientError>(), nullptr) << "a plain message, not an API client error";
    EXPECT_THAT(targets_of(api), ElementsAre(address_path("cloudfront"), address_path("s3"), address_path("local")));
    std::vector<std::string> warnings;
    for (const auto& line : download_lines(log)) {
        if (line.starts_with("WARN ")) warnings.push_back(line);
    }
    EXPECT_THAT(warnings, ElementsAre("WARN Download via cloudfront failed: HTTP status 404",
                                      "WARN Download via s3 failed: HTTP status 404",
                                      "WARN Download via local failed: HTTP status 404"));
}

// Without an API URL the download fails before it tries a source, so not even the "Downloading new
// agent from" line is logged.
TEST(AgentDownload, NoApiUrlAsksNothing) {
    auto client = make_client(config_for(std::nullopt));
    CaptureLog log;
    auto r = client.download_agent();
    ASSERT_THAT(r, IsErrWith(Eq("No remote API configured")));
    ASSERT_NE(r.error().downcast<ApiClientError>(), nullptr);
    EXPECT_TRUE(download_lines(log).empty());
}

}  // namespace
}  // namespace agent::api
