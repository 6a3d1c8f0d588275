// The upload sequence of a finished survey against the loopback server: parts
// in stream order with their headers and notices, the memory images with
// Content-MD5, the manifest, the delivery report, hostile replies and rows,
// and the look-ahead that produces and compresses parts while one uploads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/upload.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/results.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "api_test_util.hpp"
#include "compressor/compressor.hpp"
#include "db_test_util.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"

namespace upload_results_tests {

using agent::jobs::LookAhead;
using agent::jobs::PartStream;
using agent::jobs::UploadOutcome;
using agent::jobs::UploadRequest;
using agent::api::test_util::body_of;
using agent::api::test_util::config_for;
using agent::api::test_util::make_client;
using agent_types::survey::results::ResultsPart;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErrWith;
using support::testing::IsOk;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Kind = agent_types::survey::SurveyItemKind;
using nlohmann::json;

// The log target that count_logs filters by, so that messages of other modules with similar text
// are not counted.
constexpr std::string_view JOBS = "agent::jobs";

// Encodes the 16 raw digest bytes and not their hex text, as the Content-MD5 header requires; the
// result is 24 characters long.
std::string md5_base64(std::string_view bytes) {
    const auto d = multi_hasher::md5_digest(bytes);
    return support::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The header names of a request in wire order, lower case.
std::vector<std::string> header_names(const json& request) {
    std::vector<std::string> names;
    for (const auto& h : request["headers"]) {
        std::string n = h[0].get<std::string>();
        // The character is taken as unsigned because std::tolower is undefined for negative values
        // other than EOF.
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
        names.push_back(n);
    }
    return names;
}

// The request's header value by lower-case name, or nothing.
std::optional<std::string> header_of(const json& request, std::string_view name) {
    // header_names yields exactly one name for each header, so a position in that list is also the
    // header's position in the request. If a name occurs more than once, the first one counts.
    const auto names = header_names(request);
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return std::nullopt;
    return request["headers"][static_cast<std::size_t>(it - names.begin())][1].get<std::string>();
}

// "METHOD target" of each request, storage targets shortened to "/storage/<name>".
std::vector<std::string> request_lines(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) {
        std::string target = r["target"].get<std::string>();
        // Storage targets end in a number that the server generates, so
        // /storage/event-0.ndjson.gz/3 is cut to /storage/event-0.ndjson.gz for comparison. Image
        // targets are kept whole, since they have no such ending and cutting them would lose the
        // file name.
        if (target.starts_with("/storage/") && !target.starts_with("/storage/memscans/")) {
            target = target.substr(0, target.rfind('/'));  // the generated counter
        }
        out.push_back(r["method"].get<std::string>() + " " + target);
    }
    return out;
}

// A stream over parts given in advance.
PartStream stream_of(std::vector<ResultsPart> parts) {
    // The parts and the read position are shared, so copies of the stream continue from the same
    // place instead of starting over. The second function reports that the walk ended without a
    // store error.
    auto shared = std::make_shared<std::vector<ResultsPart>>(std::move(parts));
    auto next = std::make_shared<std::size_t>(0);
    return {[shared, next]() -> std::optional<ResultsPart> {
                if (*next >= shared->size()) return std::nullopt;
                return (*shared)[(*next)++];
            },
            [] { return std::optional<agent_types::db::StoreError>(); }};
}

ResultsPart part(std::string name, std::string bytes) { return {std::move(name), std::move(bytes)}; }

std::size_t count_logs(const CaptureLog& log, Level level, std::string_view target, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : log.records()) {
        if (r.level == level && r.target == target && r.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

// A test calls start() to bring up a server and a client for it, stages images with add_image or
// add_row, and passes the parts to run(). Afterwards it reads the server's request log, the
// outcome and the captured log. start() must come before run(), which uses the client made there.
class UploadSequence : public dbtest::StoreFixture {
protected:
    void SetUp() override {
        // The image helpers write to memscan_temp, which does not exist until this call.
        ASSERT_THAT(agent_types::db::client::create_temp_tables(handle), IsOk());
        output.info.startTime = support::UtcTime::from_unix(1641232510, 0);
        output.info.surveyVersion = "2.2.1";
        output.info.authenticator = "auth-1";
        output.info.scanId = "scan-7";
    }

    // The server: generated upload addresses unless the script answers first.
    void start(json script = json::array()) {
        rig::ServerOptions options;
        options.script = std::move(script);
        // These answer address requests for which the script has no entry left. A test can
        // therefore spoil the first reply and let later ones succeed.
        options.defaults = json::array({
            {{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}},
            {{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"generate", "upload_urls"}},
        });
        // The server has to be running before the client is configured, because its address is
        // part of the configuration. A further start() replaces both, and the request log then
        // begins anew.
        server = std::make_unique<rig::Server>(options);
        api = std::make_unique<agent::flow::SharedApi>(make_client(config_for(server->url(""))));
    }

    UploadOutcome run(PartStream parts, LookAhead look_ahead = {}) {
        UploadRequest request;
        request.parts = std::move(parts);
        request.images = agent::jobs::temp_image_queries();
        request.authenticator = authenticator;
        request.scan_id = scan_id;
        // Passed as a pointer because the upload writes the file counts back into the caller's
        // survey output.
        request.output = &output;
        request.api = api.get();
        request.db = handle;
        request.look_ahead = look_ahead;
        return agent::jobs::upload_survey_results(std::move(request));
    }

    // A memory finding row as the survey writes it (data holds the image's Base64).
    void add_image(const std::string& bytes, std::uint32_t pid = 7) {
        // The sha256 is the real hash of the bytes, because the content is checked against it
        // before it is sent. The md5 and sha1 are mere labels such as md5-7 for pid 7; they reach
        // the address request as they are.
        auto m = dbtest::memscan_finding(pid, support::base64_encode(bytes));
        m.hashes.sha256 = multi_hasher::sha256_hex(bytes);
        m.hashes.md5 = "md5-" + std::to_string(pid);
        m.hashes.sha1 = "sha1-" + std::to_string(pid);
        auto r = agent_types::db::client::stream_in(handle, agent_types::survey::memscan::insert_temp_sql(),
                                                    [&](agent_types::db::Statement& st) {
                                                        return agent_types::survey::memscan::insert_temp_memscan(m, st);
                                                    });
        ASSERT_THAT(r, IsOk());
    }
    // A row written directly: `sha256` is SQL ("NULL" or a quoted text), `data` too.
    void add_row(const std::string& sha256_sql, const std::string& data_sql) {
        // Goes around the item type to store rows that add_image could not produce. Both arguments
        // are pasted in as SQL, so the caller supplies the quotes around a text.
        ASSERT_EQ(raw.exec("insert into memscan_temp (timestamp, sha256, starttime, pid, data) values "
                           "('2022-01-03 17:55:10+00:00', " +
                           sha256_sql + ", '2022-01-03 17:55:10+00:00', 9, " + data_sql + ")"),
                  "");
    }

    std::vector<json> requests_to(std::string_view method, std::string_view prefix) const {
        std::vector<json> out;
        for (auto& r : server->requests()) {
            // The target is compared by prefix, so /api/agents/uploadUrl would match
            // /api/agents/uploadUrls too. The method keeps them apart: single addresses are
            // fetched with GET, the image list is sent with POST.
            if (r["method"] == method && r["target"].get<std::string>().starts_with(prefix)) out.push_back(r);
        }
        return out;
    }
    // The stored image bodies by SHA-256 (from the path).
    std::map<std::string, json> image_puts() const {
        std::map<std::string, json> out;
        for (auto& r : requests_to("PUT", "/storage/memscans/")) {
            std::string t = r["target"];
            // A SHA-256 in hex has 64 characters, so this takes the hash and leaves out the .mem
            // ending. If the same image were stored twice, the later request would remain.
            out[t.substr(std::string("/storage/memscans/").size(), 64)] = r;
        }
        return out;
    }
    // The gunzipped manifest, or null when none was stored.
    json manifest() const {
        for (auto& r : requests_to("PUT", "/storage/manifest.json.gz/")) {
            return json::parse(compressor::decompress(body_of(r)).value());
        }
        return nullptr;
    }

    agent_types::survey::results::SurveyOutput output;
    // Both are handed to each request by run(). Tests reset them to upload without metadata
    // headers.
    std::optional<std::string> authenticator = "auth-1";
    std::optional<std::string> scan_id = "scan-7";
    std::unique_ptr<rig::Server> server;
    std::unique_ptr<agent::flow::SharedApi> api;
    dbtest::Raw raw{path};
};

// ---------------------------------------------------------------------------
// The whole sequence

TEST_F(UploadSequence, PartsThenImagesThenManifestWithTheirHeaders) {
    // Follows one survey with four kinds of parts and one image through the whole sequence,
    // checking the order of the requests, their headers and bodies, the manifest and the report.
    start();
    const std::string image(4096, '\x5a');
    add_image(image);
    CaptureLog log;
    const auto outcome = run(stream_of({part("event-0", "{\"e\":1}\n"), part("process-0", "{\"p\":1}\n"),
                                        part("script-0", "{\"s\":1}\n"), part("filerep-0", "{\"f\":1}\n")}));
    ASSERT_THAT(outcome.result, IsOk());

    const std::string sha = multi_hasher::sha256_hex(image);
    // A part takes an address request, a PUT and a notice. The script and filerep parts get no
    // notice, and they are also missing from the manifest's files. The image list is requested
    // once after the last part, and the manifest closes the sequence with a notice of its own.
    EXPECT_THAT(request_lines(server->requests()),
                ElementsAre("GET /api/agents/uploadUrl", "PUT /storage/event-0.ndjson.gz",
                            "POST /api/agents/uploadCompleted", "GET /api/agents/uploadUrl",
                            "PUT /storage/process-0.ndjson.gz", "POST /api/agents/uploadCompleted",
                            "GET /api/agents/uploadUrl", "PUT /storage/script-0.ndjson.gz", "GET /api/agents/uploadUrl",
                            "PUT /storage/filerep-0.ndjson.gz", "POST /api/agents/uploadUrls",
                            "PUT /storage/memscans/" + sha + ".mem", "GET /api/agents/uploadUrl",
                            "PUT /storage/manifest.json.gz", "POST /api/agents/uploadCompleted"));

    // Parts: gzip at level 1 (extra flags 04), the bytes as produced.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"event-0", "{\"e\":1}\n"}, {"process-0", "{\"p\":1}\n"}, {"filerep-0", "{\"f\":1}\n"}}) {
        const auto puts = requests_to("PUT", "/storage/" + name + ".ndjson.gz/");
        ASSERT_EQ(puts.size(), 1u) << name;
        const std::string body = body_of(puts[0]);
        // Byte 8 of a gzip header holds the extra flags, where 4 marks the fastest compression. It
        // shows the level used, which the decompressed bytes could not.
        EXPECT_EQ(static_cast<unsigned char>(body.at(8)), 0x04) << name;
        EXPECT_EQ(compressor::decompress(body).value(), bytes) << name;
    }
    // Metadata headers in the table's order, on the address request.
    const auto gets = requests_to("GET", "/api/agents/uploadUrl");
    auto names = header_names(gets[0]);
    // The lambda refers to names itself, so after each new assignment it gives positions in the
    // request under test at that moment.
    auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("filename"), at("authenticator"));
    EXPECT_LT(at("authenticator"), at("scanid"));
    EXPECT_EQ(header_of(gets[0], "filename"), "event-0.ndjson.gz");
    EXPECT_EQ(header_of(gets[0], "scanid"), "scan-7");
    names = header_names(gets.back());
    // For the manifest the order differs from that of a part: authenticator and scanid come first
    // and filename last, whereas a part's address request starts with filename.
    EXPECT_LT(at("authenticator"), at("scanid"));
    EXPECT_LT(at("scanid"), at("filename"));
    EXPECT_EQ(header_of(gets.back(), "filename"), "manifest.json.gz");
    const auto list = requests_to("POST", "/api/agents/uploadUrls").at(0);
    names = header_names(list);
    EXPECT_LT(at("authenticator"), at("scanid"));
    EXPECT_LT(at("scanid"), at("filetype"));
    EXPECT_EQ(header_of(list, "filetype"), "memory");
    EXPECT_EQ(json::parse(body_of(list)),
              json::parse(R"([{"md5":"md5-7","sha1":"sha1-7","sha256":")" + sha + R"("}])"));

    // The image: the bytes themselves, Content-MD5 the Base64 of their MD5 and
    // no other header of ours.
    const auto put = image_puts().at(sha);
    EXPECT_EQ(body_of(put), image);
    EXPECT_EQ(header_of(put, "content-md5"), md5_base64(image));
    for (const auto& n : header_names(put)) {
        EXPECT_THAT(n, testing::AnyOf("host", "content-length", "content-md5", "expect", "transfer-encoding")) << n;
    }
    for (const char* ours : {"authenticator", "scanid", "filetype", "filename", "authorization"}) {
        EXPECT_FALSE(header_of(put, ours)) << ours;
    }

    // The manifest: counts, and "files" last without script and filerep.
    const auto m = manifest();
    ASSERT_TRUE(m.is_object());
    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::UnorderedElementsAre("surveyInfo", "hostInfo", "files"));
    const std::string manifest_text = compressor::decompress(body_of(requests_to("PUT", "/storage/manifest").at(0))).value();
    // The order has to be checked in the text, because nlohmann::json sorts the keys of a parsed
    // object and the order in which they were written is lost.
    EXPECT_LT(manifest_text.find("\"surveyInfo\""), manifest_text.find("\"hostInfo\""));
    EXPECT_LT(manifest_text.find("\"hostInfo\""), manifest_text.find("\"files\""));
    EXPECT_EQ(m["files"], json::parse(R"(["event-0.ndjson.gz","process-0.ndjson.gz"])"));
    // The counts cover all four parts, although files names just two: parts left out of the list
    // still count as created and uploaded.
    EXPECT_EQ(m["surveyInfo"]["filesCreated"], 4);
    EXPECT_EQ(m["surveyInfo"]["filesUploaded"], 4);
    EXPECT_EQ(m["surveyInfo"]["scanId"], "scan-7");

    const auto& report = outcome.report;
    EXPECT_EQ(report.files_created, 4u);
    EXPECT_EQ(report.files_uploaded, 4u);
    EXPECT_THAT(report.uploaded, ElementsAre("event-0.ndjson.gz", "process-0.ndjson.gz", "script-0.ndjson.gz",
                                             "filerep-0.ndjson.gz"));
    EXPECT_THAT(report.listed, ElementsAre("event-0.ndjson.gz", "process-0.ndjson.gz"));
    EXPECT_THAT(report.failed_kinds, IsEmpty());
    EXPECT_THAT(report.undelivered_images, IsEmpty());
    EXPECT_FALSE(report.image_addresses_failed);
    EXPECT_TRUE(report.manifest_sent);
    // The same counts must arrive in the survey output that the caller passed in, not just in the
    // report.
    EXPECT_EQ(output.info.filesCreated, 4u);
    EXPECT_EQ(output.info.filesUploaded, 4u);

    EXPECT_TRUE(log.contains(Level::Trace, "Successfully uploaded event-0.ndjson.gz"));
    EXPECT_TRUE(log.contains(Level::Trace, "Uploaded results, received response code 200"));
    EXPECT_EQ(count_logs(log, Level::Debug, JOBS, "Attempting to upload process-0.ndjson.gz ("), 1u);
}

TEST_F(UploadSequence, WithoutAnAuthenticatorNoMetadataHeaderIsSent) {
    start();
    add_image("image bytes");
    authenticator.reset();
    scan_id.reset();
    const auto outcome = run(stream_of({part("event-0", "{}\n")}));
    ASSERT_THAT(outcome.result, IsOk());
    ASSERT_EQ(image_puts().size(), 1u);
    const auto requests = server->requests();
    // The sequence makes eight requests here: three for the part, two for the image and three for
    // the manifest. The lower bound makes sure that the loop below has something to check.
    ASSERT_GE(requests.size(), 7u);
    for (const auto& r : requests) {
        for (const char* name : {"authenticator", "scanid", "filename", "filetype"}) {
            EXPECT_FALSE(header_of(r, name)) << r["target"] << " " << name;
        }
    }
    EXPECT_TRUE(outcome.report.manifest_sent);
}

// A real stream over a finished survey: MemscanBinary dropped, an extension
// output of 5 MiB alone in extension-0, the next result in extension-1, and
// the finding's image from memscan_temp.
TEST_F(UploadSequence, RealSurveyStreamPassesThroughWhole) {
    // Here the parts come from the survey's own stream over the output and the store, so
    // splitting, naming and order are tested together with the upload.
    start();
    using agent_types::extensions::addition::ExtensionResult;
    ExtensionResult big;
    big.name = "big";
    big.success = true;
    // 5 << 20 is 5,242,880 characters, enough to fill a part alone. That pushes the small result
    // into extension-1.
    big.executionSummary = std::string(5u << 20, 'o');
    ExtensionResult small;
    small.name = "small";
    output.extension_results = {big, small};
    const std::string image(70000, '\x01');
    add_image(image, 11);

    agent_types::survey::results::SurveyResults stream(output, handle);
    auto kinds = agent_types::survey::results::default_kind_order();
    // With this kind erased, the content of the finding does not travel as a part. It goes out as
    // an image, while the finding itself is in memscan-0.
    std::erase(kinds, Kind::MemscanBinary);
    ASSERT_THAT(stream.set_kinds(kinds), IsOk());
    const auto outcome = run(agent::jobs::parts_of(stream));
    ASSERT_THAT(outcome.result, IsOk());

    EXPECT_THAT(outcome.report.uploaded, ElementsAre("extension-0.ndjson.gz", "extension-1.ndjson.gz",
                                                     "memscan-0.ndjson.gz", "filerep-0.ndjson.gz"));
    const auto ext0 = compressor::decompress(body_of(requests_to("PUT", "/storage/extension-0").at(0))).value();
    const auto ext1 = compressor::decompress(body_of(requests_to("PUT", "/storage/extension-1").at(0))).value();
    // One line break means one result in the part, so the small result was not added behind the
    // big one.
    EXPECT_EQ(std::count(ext0.begin(), ext0.end(), '\n'), 1);
    EXPECT_THAT(ext0, HasSubstr("\"big\""));
    EXPECT_EQ(ext1, *small.write_json() + "\n");
    const auto images = image_puts();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(body_of(images.begin()->second), image);
    // Four parts were uploaded, but the manifest names three, because filerep is not listed.
    EXPECT_EQ(manifest()["files"].size(), 3u);
}

// ---------------------------------------------------------------------------
// Parts that fail

struct BadAddressCase {
    std::string first_part;
    json reply;  // the uploadUrl reply scripted for the first part
};

// Runs one test body for each pair of a first part and an unusable address reply. The kind of the
// part decides whether the sequence must go on or end.
class BadUploadAddress : public UploadSequence, public testing::WithParamInterface<BadAddressCase> {};

TEST_P(BadUploadAddress, OptionalKindGoesOnRequiredKindEndsBeforeImages) {
    const auto& c = GetParam();
    // The case brings only the reply's body; method and path are added here. The entry answers the
    // first address request, and event-0 after it gets a normal address.
    json script = json::array({c.reply});
    script[0]["method"] = "GET";
    script[0]["path"] = "/api/agents/uploadUrl";
    start(script);
    add_image("an image");
    CaptureLog log;
    const auto outcome = run(stream_of({part(c.first_part, "{\"x\":1}\n"), part("event-0", "{}\n")}));
    const std::string file = c.first_part + ".ndjson.gz";
    EXPECT_EQ(count_logs(log, Level::Error, JOBS, "Unable to send " + file + ": "), 1u);
    EXPECT_TRUE(requests_to("PUT", "/storage/" + file).empty());

    // The expected branch is taken from the same rule that the upload uses, which looks at the
    // full file name and not at the part's name.
    if (agent::jobs::is_required_part(file)) {
        EXPECT_THAT(outcome.result, IsErrWith(testing::StartsWith("Could not upload required file " + file + ": ")));
        EXPECT_TRUE(log.contains(Level::Error, file + " is a required file, aborting scan: scan-7"));
        EXPECT_TRUE(requests_to("POST", "/api/agents/uploadUrls").empty());
        EXPECT_TRUE(image_puts().empty());
        EXPECT_TRUE(manifest().is_null());
        EXPECT_EQ(requests_to("GET", "/api/agents/uploadUrl").size(), 1u) << "no part after a required one";
        // The required part that failed is not counted as created. In the optional branch the
        // failed part is: two created, one uploaded.
        EXPECT_EQ(outcome.report.files_created, 0u);
        EXPECT_FALSE(outcome.report.manifest_sent);
    } else {
        ASSERT_THAT(outcome.result, IsOk());
        EXPECT_THAT(outcome.report.failed_kinds, ElementsAre(Kind::Module));
        EXPECT_EQ(outcome.report.files_created, 2u);
        EXPECT_EQ(outcome.report.files_uploaded, 1u);
        EXPECT_THAT(outcome.report.listed, ElementsAre("event-0.ndjson.gz"));
        // After an optional part has failed, the next part, the image and the manifest are still
        // sent; the manifest simply does not name the failed file.
        EXPECT_EQ(image_puts().size(), 1u);
        EXPECT_EQ(manifest()["files"], json::parse(R"(["event-0.ndjson.gz"])"));
        EXPECT_EQ(manifest()["surveyInfo"]["filesCreated"], 2);
        EXPECT_EQ(manifest()["surveyInfo"]["filesUploaded"], 1);
    }
}

std::vector<BadAddressCase> bad_address_cases() {
    // The replies are an empty object, a text instead of a list, a list of numbers, something that
    // is not JSON, and a list whose address is not valid UTF-8. The last one is given as Base64
    // because a JSON script cannot carry such bytes.
    const std::vector<json> replies = {
        {{"body", "{}"}},
        {{"body", "\"x\""}},
        {{"body", "[1,2]"}},
        {{"body", "not json"}},
        {{"body_b64", support::base64_encode("[\"http://127.0.0.1:1/\xff\xfe\"]")}},
    };
    std::vector<BadAddressCase> cases;
    // The module part is optional, process and account are required. Three parts with five replies
    // each make 15 cases.
    for (const char* first : {"module-0", "process-0", "account-0"}) {
        for (const auto& r : replies) cases.push_back({first, r});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Replies, BadUploadAddress, testing::ValuesIn(bad_address_cases()),
                         [](const testing::TestParamInfo<BadAddressCase>& info) {
                             std::string name = info.param.first_part;
                             // GoogleTest does not allow a hyphen in a test name, so module-0
                             // becomes module0.
                             std::erase(name, '-');
                             // The cases run through all replies for one part before the next, so
                             // index 7 is process0_2. The 5 must match the number of replies: with
                             // a sixth one, index 0 and index 5 would both be named module0_0.
                             return name + "_" + std::to_string(info.index % 5);
                         });

// A missing scan id must not break the message about the aborted scan; (unknown) takes its place.
// The result's own error text names the file and the cause but no scan.
TEST_F(UploadSequence, RequiredPartWithoutScanIdNamesItUnknown) {
    start(json::array({{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"body", "{}"}}}));
    scan_id.reset();
    CaptureLog log;
    const auto outcome = run(stream_of({part("account-0", "{}\n")}));
    EXPECT_THAT(outcome.result, IsErrWith("Could not upload required file account-0.ndjson.gz: Exhausted all upload URL options"));
    EXPECT_TRUE(log.contains(Level::Error, "account-0.ndjson.gz is a required file, aborting scan: (unknown)"));
}

TEST_F(UploadSequence, UploadNoticeOutsideSuccessIsWarnedAndStillCounts) {
    // The two entries for the same path are used up in order: 500 answers the notice for event-0
    // and 302 the one for the manifest. By then the files are stored, so a bad answer leads to a
    // warning and changes neither the counts nor the list.
    start(json::array({{{"method", "POST"}, {"path", "/api/agents/uploadCompleted"}, {"status", 500}},
                       {{"method", "POST"}, {"path", "/api/agents/uploadCompleted"}, {"status", 302}}}));
    CaptureLog log;
    const auto outcome = run(stream_of({part("event-0", "{}\n")}));
    ASSERT_THAT(outcome.result, IsOk());
    EXPECT_EQ(count_logs(log, Level::Warn, JOBS, "Server answered the upload notice for event-0.ndjson.gz with status 500"),
              1u);
    EXPECT_EQ(count_logs(log, Level::Warn, JOBS, "Server answered the upload notice for manifest.json.gz with status 302"),
              1u);
    EXPECT_EQ(outcome.report.files_uploaded, 1u);
    EXPECT_THAT(outcome.report.listed, ElementsAre("event-0.ndjson.gz"));
    EXPECT_TRUE(outcome.report.manifest_sent);
    EXPECT_TRUE(log.contains(Level::Trace, "Uploaded results, received response code 302"));
}

TEST_F(UploadSequence, ScanIdThatCannotBeAHeaderIsLoggedAtEachUseAndUploadsGoOn) {
    start();
    // The line break would end this header and start another one if the value were written out as
    // it is.
    scan_id = "scan\r\nX-Injected: 1";
    add_image("image");
    CaptureLog log;
    const auto outcome = run(stream_of({part("event-0", "{}\n")}));
    ASSERT_THAT(outcome.result, IsOk());
    // Per upload: the address request, the PUT and the notice; and the image list.
    EXPECT_EQ(count_logs(log, Level::Error, "agent::api", "Failed to set header scanId: Unable to add header"), 7u);
    EXPECT_EQ(image_puts().size(), 1u);
    EXPECT_TRUE(outcome.report.manifest_sent);
    for (const auto& r : server->requests()) {
        // The header is left out entirely and not sent in a shortened form, so neither the scan id
        // nor the text behind the line break reaches the server.
        EXPECT_FALSE(header_of(r, "scanid")) << r["target"];
        EXPECT_FALSE(header_of(r, "x-injected")) << r["target"];
    }
}

// The stream delivers its part normally and then reports a store error. The part that was sent
// stays counted, but neither the images nor a manifest follow, since the survey was not read to
// its end.
TEST_F(UploadSequence, StoreFailureOfTheWalkEndsTheSequenceBeforeTheImages) {
    start();
    add_image("image");
    auto parts = stream_of({part("event-0", "{}\n")});
    parts.error = [] {
        // 11 is SQLite's result code for a corrupt database.
        return std::optional<agent_types::db::StoreError>(agent_types::db::SqliteError::from_code(11, "disk image is malformed"));
    };
    const auto outcome = run(parts);
    EXPECT_THAT(outcome.result, IsErrWith(HasSubstr("malformed")));
    EXPECT_EQ(outcome.report.files_uploaded, 1u);
    EXPECT_TRUE(requests_to("POST", "/api/agents/uploadUrls").empty());
    EXPECT_TRUE(manifest().is_null());
}

// ---------------------------------------------------------------------------
// Memory images

TEST_F(UploadSequence, UnusableImageAddressReplySendsNoImageButTheManifest) {
    // Besides malformed text, this covers valid JSON of the wrong shape, a key given twice, and
    // 100,000 open brackets, which the parser has to refuse without running out of stack.
    const std::vector<std::pair<std::string, std::string>> replies = {
        {"not JSON", "not json"},
        {"urls not a list", R"({"urls": {}})"},
        {"no urls", R"({"other": []})"},
        {"urls twice", R"({"urls": [], "urls": []})"},
        {"deep nesting", std::string(100000, '[')},
    };
    for (const auto& [label, body] : replies) {
        SCOPED_TRACE(label);
        start(json::array({{{"method", "POST"}, {"path", "/api/agents/uploadUrls"}, {"body", body}}}));
        // The store outlives the rounds of this loop while start() replaces only the server and
        // client. The image is therefore staged once and is still there for the later replies.
        if (label == replies.front().first) add_image("image");
        CaptureLog log;
        const auto outcome = run(stream_of({part("event-0", "{}\n")}));
        ASSERT_THAT(outcome.result, IsOk());
        EXPECT_EQ(count_logs(log, Level::Error, JOBS, "Cannot get memscan upload urls: "), 1u);
        EXPECT_TRUE(outcome.report.image_addresses_failed);
        EXPECT_TRUE(image_puts().empty());
        EXPECT_TRUE(outcome.report.manifest_sent);
        EXPECT_FALSE(manifest().is_null());
    }
}

// Each image has its own fate: 403 and 500 are logged and the next image is tried. 201 counts as
// success just like 200, so c is neither logged nor reported as undelivered.
TEST_F(UploadSequence, ImageStatusesOtherThanSuccessAreLoggedAndTheNextImageFollows) {
    const std::string a = "image a", b = "image b", c = "image c";
    const auto sha = [](const std::string& s) { return multi_hasher::sha256_hex(s); };
    start(json::array({{{"method", "PUT"}, {"path", "/storage/memscans/" + sha(a) + ".mem"}, {"status", 403}},
                       {{"method", "PUT"}, {"path", "/storage/memscans/" + sha(b) + ".mem"}, {"status", 500}},
                       {{"method", "PUT"}, {"path", "/storage/memscans/" + sha(c) + ".mem"}, {"status", 201}}}));
    add_image(a, 1);
    add_image(b, 2);
    add_image(c, 3);
    CaptureLog log;
    // A stream without parts is valid: the sequence goes straight on to the images and the
    // manifest.
    const auto outcome = run(stream_of({}));
    ASSERT_THAT(outcome.result, IsOk());
    EXPECT_TRUE(log.contains(Level::Error, "Unable to upload binary file " + sha(a) + ".mem: 403"));
    EXPECT_TRUE(log.contains(Level::Error, "Unable to upload binary file " + sha(b) + ".mem: 500"));
    EXPECT_EQ(count_logs(log, Level::Error, JOBS, "Unable to upload binary file"), 2u);
    EXPECT_EQ(image_puts().size(), 3u);
    EXPECT_THAT(outcome.report.undelivered_images, testing::UnorderedElementsAre(sha(a), sha(b)));
    EXPECT_TRUE(outcome.report.manifest_sent);
}

// Stages seven odd rows and a good one. A row may be left out of the address list altogether, or
// be listed and then fail when its content is read; either way the good image must arrive.
TEST_F(UploadSequence, HostileRowsAreSkippedOrLeftOutAndLaterImagesGo) {
    start();
    const std::string good = "the good image";
    const std::string good_sha = multi_hasher::sha256_hex(good);
    add_row("'" + std::string(64, '1') + "'", R"('{"md5":"m1","sha1":"s1","bytes":"not base64!"}')");
    add_row("'" + std::string(64, '2') + "'", R"('{"md5":"m2","sha1":"s2"}')");
    // This content is proper Base64, but its hash is not the sha256 of the row, so it is refused
    // only after decoding.
    add_row("'" + std::string(64, '3') + "'",
            "'{\"md5\":\"m3\",\"sha1\":\"s3\",\"bytes\":\"" + support::base64_encode("other bytes") + "\"}'");
    add_row("'" + std::string(64, '4') + "'", "'42'");
    add_row("'" + std::string(64, '5') + "'", R"('{"md5":5,"sha1":null,"bytes":42}')");
    // The content is good, but without a sha256 the row cannot be listed or named in the report.
    add_row("NULL", "'{\"bytes\":\"" + support::base64_encode(good) + "\"}'");
    add_row("'" + std::string(64, '6') + "'", "'not json'");
    add_image(good, 8);
    CaptureLog log;
    const auto outcome = run(stream_of({}));
    ASSERT_THAT(outcome.result, IsOk());

    // Listed: every row with a sha256 whose data is JSON; md5 and sha1 that
    // are not texts as "".
    const auto listed = json::parse(body_of(requests_to("POST", "/api/agents/uploadUrls").at(0)));
    std::vector<std::string> listed_entries;
    for (const auto& e : listed) listed_entries.push_back(e.dump());
    // Six of the eight rows are listed. Missing are the one without a sha256 and the one whose
    // data is not JSON. The row with the bare number 42 is listed, with empty texts for both
    // hashes.
    EXPECT_THAT(listed_entries,
                testing::UnorderedElementsAre(
                    R"({"md5":"m1","sha1":"s1","sha256":")" + std::string(64, '1') + "\"}",
                    R"({"md5":"m2","sha1":"s2","sha256":")" + std::string(64, '2') + "\"}",
                    R"({"md5":"m3","sha1":"s3","sha256":")" + std::string(64, '3') + "\"}",
                    R"({"md5":"","sha1":"","sha256":")" + std::string(64, '4') + "\"}",
                    R"({"md5":"","sha1":"","sha256":")" + std::string(64, '5') + "\"}",
                    R"({"md5":"md5-8","sha1":"sha1-8","sha256":")" + good_sha + "\"}"));
    const std::string prefix = "Unable to upload binary file ";
    EXPECT_TRUE(log.contains(Level::Error, prefix + std::string(64, '1') + ".mem: content is not standard Base64"));
    EXPECT_TRUE(log.contains(Level::Error, prefix + std::string(64, '2') + ".mem: the finding holds no content"));
    EXPECT_TRUE(log.contains(Level::Error, prefix + std::string(64, '3') + ".mem: content does not match its SHA-256"));
    EXPECT_TRUE(log.contains(Level::Error, prefix + std::string(64, '4') + ".mem: the finding holds no content"));
    // Here bytes is present but a number, which is reported as bad Base64. The message about no
    // content is for rows that lack the field, such as 2 and 4.
    EXPECT_TRUE(log.contains(Level::Error, prefix + std::string(64, '5') + ".mem: content is not standard Base64"));
    const auto images = image_puts();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(body_of(images.at(good_sha)), good);
    // The report names listed images that were not delivered. The two rows that never got into the
    // list do not appear here.
    EXPECT_THAT(outcome.report.undelivered_images,
                testing::UnorderedElementsAre(std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                                              std::string(64, '4'), std::string(64, '5')));
    EXPECT_TRUE(outcome.report.manifest_sent);
}

TEST_F(UploadSequence, ImageEntryOrderAndEndings) {
    const std::string good = "good";
    const std::string sha = multi_hasher::sha256_hex(good);
    support::testing::TempDir tmp;
    // A file that a PUT to a file address could overwrite. Its content is compared after each
    // case.
    const auto victim = tmp.write("victim", "keep me");
    struct Case {
        std::string label;
        // A function and not a fixed value, because the addresses contain the port of a server
        // that is started later, inside the loop.
        std::function<json(const rig::Server&)> urls;
        // Whether the sequence must end with an error; stored is the number of images that must
        // have arrived by then.
        bool ends;
        std::size_t stored;
    };
    const std::vector<Case> cases = {
        {"passed over",
         [&](const rig::Server& s) {
             // Entries without an address or without a sha256 are passed over, so the complete
             // third entry is still served.
             return json::array({{{"sha256", sha}},
                                 {{"url", s.url("/storage/memscans/nosha.mem")}},
                                 {{"sha256", sha}, {"url", s.url("/storage/memscans/" + sha + ".mem")}}});
         },
         false, 1},
        {"sha256 not held",
         [&](const rig::Server& s) {
             // A sha256 that the store does not hold ends the sequence. The usable entry behind it
             // is not tried, hence no stored image.
             return json::array({{{"sha256", std::string(64, 'e')}, {"url", s.url("/storage/memscans/e.mem")}},
                                 {{"sha256", sha}, {"url", s.url("/storage/memscans/" + sha + ".mem")}}});
         },
         true, 0},
        {"file url",
         [&](const rig::Server& s) {
             return json::array({{{"sha256", sha}, {"url", "file://" + victim.string()}},
                                 {{"sha256", sha}, {"url", s.url("/storage/memscans/" + sha + ".mem")}}});
         },
         true, 0},
    };
    add_image(good);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The addresses name the server's port: start it, then script the reply.
        start();
        // start() replaces the member server, so the first one is moved out to stay alive. It
        // takes the image PUTs while the second one answers the API requests.
        const auto port_server = std::move(server);
        start(json::array({{{"method", "POST"},
                            {"path", "/api/agents/uploadUrls"},
                            {"body", json{{"urls", c.urls(*port_server)}}.dump()}}}));
        // The entries point at the first server; its log holds the PUTs.
        const auto outcome = run(stream_of({}));
        EXPECT_EQ(!outcome.result.has_value(), c.ends);
        std::size_t stored = 0;
        // Counting by method is enough: the manifest goes to an address generated by the second
        // server, so a PUT found here belongs to an image.
        for (const auto& r : port_server->requests()) stored += r["method"] == "PUT" ? 1 : 0;
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(manifest().is_null(), c.ends);
        EXPECT_EQ(support::testing::slurp(victim), "keep me");
    }
}

// ---------------------------------------------------------------------------
// Look-ahead

// A stream of `count` parts of `size` bytes that records how far it has been
// pulled and how many threads were inside it at once.
struct CountingStream {
    // Serves as the source in the look-ahead tests. pulled counts the parts handed out, without
    // the final empty call. inside is the number of threads in the function at this moment, and
    // most_inside the highest value that it reached.
    std::size_t count = 0;
    std::size_t size = 0;
    std::atomic<std::size_t> pulled{0};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};

    PartStream stream() {
        return {[this]() -> std::optional<ResultsPart> {
                    const int now = ++inside;
                    int seen = most_inside.load();
                    // Raises the maximum without a lock. A failed exchange loads the current value
                    // into seen, so the loop either tries again or stops because another thread
                    // has stored a higher one; the body can stay empty.
                    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                    }
                    // The pause keeps a caller inside long enough for a second thread to overlap
                    // with it if calls are not kept apart.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    std::optional<ResultsPart> out;
                    const std::size_t n = pulled.load();
                    if (n < count) {
                        // The line break is part of the size: 999 letters and one line break make
                        // 1000 bytes. The letter changes with the number, so part 0 is filled with
                        // a and part 1 with b.
                        out = part("event-" + std::to_string(n), std::string(size - 1, char('a' + n % 26)) + "\n");
                        pulled = n + 1;
                    }
                    --inside;
                    return out;
                },
                [] { return std::optional<agent_types::db::StoreError>(); }};
    }
};

// Waits until `value` reaches `want` (or a few seconds pass), then a little
// longer to see it does not go past.
std::size_t settled(const std::atomic<std::size_t>& value, std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() < want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reaching the number is only half of the check. The extra wait gives a look-ahead that
    // ignores its bound time to pull more, which the caller's comparison would then notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return value.load();
}

TEST_F(UploadSequence, LookAheadStaysWithinItsBoundAndKeepsTheOrder) {
    struct Case {
        std::string label;
        LookAhead bound;
        std::size_t part_size;
        // Parts pulled while the first one's storage reply is held.
        std::size_t pulled;
    };
    // The bound holds workers, parts ahead and bytes ahead. The number pulled is the part being
    // uploaded plus those ahead: 1 + 4 = 5; with 3000 bytes for parts of 1000, 1 + 3 = 4; with 1
    // byte still one ahead, so 2; and with two parts allowed, 1 + 2 = 3.
    const std::vector<Case> cases = {
        {"four parts ahead", {4, 4, 16u << 20}, 1000, 5},
        {"bytes bound first", {4, 4, 3000}, 1000, 4},
        {"always one ahead", {2, 4, 1}, 1000, 2},
        {"one worker", {1, 2, 16u << 20}, 1000, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The first PUT gets no answer until it is released, so the upload stands still and only
        // the look-ahead can pull further parts.
        start(json::array({{{"method", "PUT"}, {"path_prefix", "/storage/"}, {"hold", "first"}}}));
        CountingStream counting;
        // More parts than the largest bound lets through, so a stop at 5 comes from the bound and
        // not from the end of the stream.
        counting.count = 9;
        counting.size = c.part_size;
        std::optional<UploadOutcome> outcome;
        std::thread uploader([&] { outcome = run(counting.stream(), c.bound); });
        // An EXPECT and not an ASSERT, because the test has to go on to release the reply and join
        // the uploader even if the number is wrong.
        EXPECT_EQ(settled(counting.pulled, c.pulled), c.pulled);
        server->release("first");
        uploader.join();
        ASSERT_THAT(outcome->result, IsOk());
        // Several workers may compress at the same time, but the stream is not made for parallel
        // calls and must be entered by one thread at a time.
        EXPECT_EQ(counting.most_inside.load(), 1);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < 9; ++i) expected.push_back("event-" + std::to_string(i) + ".ndjson.gz");
        EXPECT_EQ(outcome->report.uploaded, expected);
        std::vector<std::string> stored;
        for (const auto& r : requests_to("PUT", "/storage/event-")) {
            const std::string t = r["target"];
            // The prefix /storage/ is 9 characters long. Cutting there and before the last slash
            // leaves the file name, without the number added by the server.
            stored.push_back(t.substr(9, t.rfind('/') - 9));
            EXPECT_EQ(compressor::decompress(body_of(r)).value().size(), c.part_size);
        }
        EXPECT_EQ(stored, expected);
    }
}

TEST_F(UploadSequence, PartsMadeAheadAreDroppedWhenTheSequenceEndsEarly) {
    start(json::array({{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"body", "{}"}}}));
    // Held by pointer so that the test can destroy the stream at a chosen moment, after it has
    // checked that no worker uses it any more.
    auto counting = std::make_unique<CountingStream>();
    counting->count = 50;
    counting->size = 100;
    // The first part is a required one.
    auto base = counting->stream();
    PartStream parts{[&, base]() {
                         auto p = base.next_part();
                         // Renaming the first part makes it a required one, so the unusable
                         // address reply ends the sequence while parts made ahead are still
                         // waiting.
                         if (p && p->name == "event-0") p->name = "process-0";
                         return p;
                     },
                     base.error};
    const auto outcome = run(parts, {4, 4, 16u << 20});
    EXPECT_THAT(outcome.result, IsErrWith(HasSubstr("process-0.ndjson.gz")));
    const std::size_t pulled = counting->pulled.load();
    // One part being uploaded and at most four ahead, out of 50. The exact number depends on how
    // far the workers got before the failure.
    EXPECT_LE(pulled, 1u + 4u);
    EXPECT_EQ(requests_to("GET", "/api/agents/uploadUrl").size(), 1u);
    // Every worker has been joined: nothing pulls any more, and the stream
    // can go (a worker still inside it would be caught by the sanitizers).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(counting->pulled.load(), pulled);
    EXPECT_EQ(counting->inside.load(), 0);
    counting.reset();
}

}  // namespace upload_results_tests
