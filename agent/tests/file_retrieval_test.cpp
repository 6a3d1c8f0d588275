// The file-retrieval job against the loopback server playing the management
// server and storage (which checks Content-MD5): what the server gets for
// good files and hostile ones, the upload's failures and the statuses that
// still count as stored, the slot given back once on every path, and a file
// swapped while it is read.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/flow/agent_flow.hpp"
#include "agent/flow/nodes.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/job_limits.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_types/signals.hpp"
#include "agent_web/tests/rig.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace agent::jobs::file_retrieval_test {
namespace {

namespace fs = std::filesystem;
using agent_types::signals::WorkerSignal;
using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using namespace std::chrono_literals;

// job_lines keeps only the records with this target, so what other modules log during a job cannot
// upset the exact line lists the tests expect.
constexpr std::string_view TARGET = "agent::jobs::file_retrieval";
// The digest of zero bytes, kept as a literal. FilesThatMatchGoOutWithTheirOwnContentMd5 ends by
// comparing content_md5_of("") with it, which ties the helper to a value it did not compute
// itself.
const std::string EMPTY_MD5 = "1B2M2Y8AsgTpgAmY7PhCfg==";

// Storage that answers 400 to a Content-MD5 that does not match the body,
// and upload addresses on the same server, unless the script says otherwise.
json storage_defaults() {
    return json::array({{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"generate", "upload_url"}},
                        {{"method", "PUT"}, {"path_prefix", "/storage/"}, {"action", "check_md5"}}});
}

// A test lists just the requests that should go differently; the defaults come along in a list of
// their own, so an empty script gives a server on which the whole upload succeeds.
rig::Server storage_server(json script = json::array()) {
    return rig::Server({.script = std::move(script), .defaults = storage_defaults()});
}

// The job cap for one test.
class CapOverride {
public:
    explicit CapOverride(std::uint64_t cap) { override_job_bytes_cap(cap); }
    // Runs also when a failed ASSERT leaves the test early, so the cap does not reach the next
    // test. It clears the override instead of putting an earlier one back, so two of these must
    // not overlap.
    ~CapOverride() { override_job_bytes_cap(std::nullopt); }
    // A copy would clear the override in its own destructor while the first object still counts on
    // it.
    CapOverride(const CapOverride&) = delete;
    CapOverride& operator=(const CapOverride&) = delete;
};

std::string sha256_of(std::string_view bytes) { return multi_hasher::sha256_hex(bytes); }

std::string upper(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every other letter in upper case.
std::string mixed_case(std::string text) {
    // Changes the letters at even positions and leaves the rest: "abcd" becomes "AbCd". Digits
    // stay as they are, so a hex digest keeps its value.
    for (std::size_t i = 0; i < text.size(); i += 2) text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    return text;
}

std::string content_md5_of(std::string_view bytes) {
    const auto d = multi_hasher::md5_digest(bytes);
    // Content-MD5 carries the Base64 of the 16 digest bytes themselves, not of their hex text,
    // which gives 24 characters. The view points into d, which lives until the encoding is done.
    return support::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::optional<std::string> header_of(const json& request, std::string_view name) {
    // Names are compared exactly, so callers pass them in lower case as the logged headers have
    // them. An absent header gives nullopt and a header without a value gives "", a difference the
    // authenticator check depends on.
    for (const auto& [k, v] : api::test_util::wire_headers(request)) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// "METHOD target" of each logged request, in order.
std::vector<std::string> sequence(const std::vector<json>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
}

// One job run the way the dispatcher runs it, with the loop's end of its link.
struct Outcome {
    std::expected<void, std::string> result;
    std::size_t slots_back = 0;    // retrieval signals the loop received
    std::size_t other_signals = 0;
    std::chrono::steady_clock::duration took{};
};

Outcome run_job(const FileRetrievalJob& job, const rig::Server& server) {
    flow::NodeHub hub;
    flow::SharedApi api(api::test_util::make_client(api::test_util::config_for(server.url(""))));
    const auto started = std::chrono::steady_clock::now();
    // The 3 is the number this job's signals carry on the link; the count below accepts no other.
    // The run is synchronous, so its result is known before the hub is read.
    Outcome out{file_retrieval::run(job, flow::new_link(hub.registry(), 3), api)};
    // Taken before the hub is emptied, so the time covers the job alone.
    out.took = std::chrono::steady_clock::now() - started;
    // The job has returned, so what it sent is already queued, and the loop ends at the first
    // receive that finds nothing.
    while (auto s = hub.try_receive_numbered()) {
        // Kind and number must both fit. A retrieval signal under another job's number lands in
        // other_signals, so a slot credited to the wrong job does not pass as one given back.
        if (s->signal.tag() == WorkerSignal::Tag::FileRetrievalSignal && s->job == 3) {
            ++out.slots_back;
        } else {
            ++out.other_signals;
        }
    }
    return out;
}

// "LEVEL message" of the job's own records.
std::vector<std::string> job_lines(const CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target == TARGET) out.push_back(std::string(support::log::level_name(r.level)) + " " + r.message);
    }
    return out;
}

// ---- the storage rig itself ----

TEST(FileRetrievalStorageRig, RefusesAContentMd5ThatIsNotTheBodysAndKeepsTheRest) {
    rig::Server server = storage_server();
    auto client = api::test_util::make_client(api::test_util::config_for(server.url("")));
    // The length is given because the constructor without it would stop at the NUL after 5 bytes:
    // 5 for "bytes", 1 for the NUL and 10 for "with a NUL" make 16.
    const std::string body = std::string("bytes\0with a NUL", 16);
    struct Case {
        std::optional<std::string> md5;
        std::uint16_t status;
    };
    // The last case lowers the letters of the right digest. Base64 tells upper from lower case, so
    // that is a different value and has to be refused, while a request without the header is
    // stored unchecked.
    const Case cases[] = {{content_md5_of(body), 200}, {content_md5_of("other"), 400}, {std::nullopt, 200},
                          {support::to_lower(content_md5_of(body)), 400}};
    for (const auto& c : cases) {
        api::CallerHeaders headers;
        // Added only when the case has a value, so the nullopt case really sends no header instead
        // of an empty one.
        if (c.md5) headers.emplace_back("Content-MD5", *c.md5);
        auto reply = client.put_raw(server.url("/storage/object/1"), body, headers);
        ASSERT_THAT(reply, IsOk());
        EXPECT_EQ(reply->status, c.status) << c.md5.value_or("(none)");
    }
    // Every request is still logged with its body.
    for (const auto& r : server.requests()) EXPECT_EQ(api::test_util::body_of(r), body);
}

// ---- the reviewer's walk-through ----

TEST(FileRetrievalJob, ARandomFileWithNulsGoesOutByteForByteAfterTheCompletionWithItsHeaders) {
    TempDir dir;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937_64 random(42);
    std::string bytes(3u << 20, '\0');
    // About one byte in five is forced to NUL, and the others keep the low byte of a random
    // number. Code that treated the content as a C string would cut it short early in the 3 MiB.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random() % 5 == 0 ? 0 : random());
    const fs::path file = dir.write("evidence.bin", bytes);
    // The oracle: md5sum's digest, as Base64 of its 16 bytes.
    auto md5sum = support::run_command({"md5sum", file.string()});
    ASSERT_THAT(md5sum, IsOk());
    std::string raw;
    // The first 32 characters of the output are the hex digest, and each pair becomes one byte:
    // "1f" gives 31. The expected header thus owes nothing to the hasher under test.
    for (std::size_t i = 0; i < 32; i += 2) raw.push_back(static_cast<char>(std::stoi(md5sum->out.substr(i, 2), nullptr, 16)));
    const std::string expected_md5 = support::base64_encode(raw);

    CaptureLog log;
    rig::Server server = storage_server();
    // The digest is given in upper case, so the job must compare hex digests without regard to
    // case to get any further.
    const auto outcome = run_job({.id = "job-7", .path = file.string(), .authenticator = "A1",
                                  .sha256 = upper(sha256_of(bytes))},
                                 server);
    ASSERT_THAT(outcome.result, IsOk());
    EXPECT_EQ(outcome.slots_back, 1u);

    const auto requests = server.requests();
    // An ASSERT, because the checks below index the requests by position. The order also shows
    // that completion is reported before the upload starts.
    ASSERT_EQ(sequence(requests), (std::vector<std::string>{"POST /api/agents/completejob", "GET /api/agents/uploadUrl",
                                                           "PUT /storage/object/1",
                                                           "POST /api/agents/uploadCompleted"}));
    EXPECT_EQ(header_of(requests[0], "job"), "job-7");
    EXPECT_EQ(api::test_util::body_of(requests[0]), R"({"message":"job complete"})");
    // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two bodies
    // of 3 MiB.
    EXPECT_TRUE(api::test_util::body_of(requests[2]) == bytes) << "the stored body differs from the file";
    // Starts at 1 because the completion report is not part of the upload; the address request,
    // the PUT and the notice must all carry the same three headers.
    for (std::size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(sequence(requests)[i]);
        // The three caller headers, in their order, after the request's own.
        std::vector<std::pair<std::string, std::string>> caller;
        for (const auto& h : api::test_util::wire_headers(requests[i])) {
            // Filtering keeps the order in which the headers were sent, so the one comparison
            // below covers values, order and duplicates.
            if (h.first == "content-md5" || h.first == "filetype" || h.first == "authenticator") caller.push_back(h);
        }
        EXPECT_EQ(caller, (std::vector<std::pair<std::string, std::string>>{
                              {"content-md5", expected_md5}, {"filetype", "file"}, {"authenticator", "A1"}}));
    }
    EXPECT_THAT(job_lines(log), ::testing::ElementsAre("INFO Upload of evidence.bin complete",
                                                       "DEBUG File retrieval job job-7 complete"));
}

// ---- hostile files: the check fails, the server is told, nothing goes out ----

TEST(FileRetrievalJob, AFileThatFailsTheCheckIsReportedWithItsTextAndNothingIsSent) {
    TempDir dir;
    const fs::path fifo = dir / "fifo";
    // Opening a FIFO for reading normally waits for a writer, and this one never gets any; a job
    // that did so would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = dir / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    // bind() alone creates the socket's file, so nothing has to listen. The path must fit into
    // sun_path for the file to appear under the name the case uses.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The two links point at each other, so resolving either one ends in ELOOP, error 40 on Linux.
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    const std::string text = "some text\n";
    const fs::path plain = dir.write("plain.txt", text);
    // One byte over the cap of 1024 set below. The at-cap file in the next test covers the other
    // side of the limit.
    const fs::path big = dir.write("big.bin", std::string(1025, 'x'));
    CapOverride cap(1024);

    struct Case {
        std::string name;
        std::optional<std::string> path;
        std::optional<std::string> sha256;
        // The same text is expected twice: as the message sent with failjob and at the end of the
        // job's log line.
        std::string failure;
    };
    // Each digest is picked so that only the intended check can stop the file. Pipes, devices and
    // sockets get the digest of no bytes, which would match if they were read as empty. The file
    // over the cap has its true digest, so its size alone decides. The path with a NUL starts with
    // the full name of plain.txt and has that file's digest, so a path cut at the NUL would be
    // uploaded.
    const Case cases[] = {
        {"a FIFO without a writer", fifo.string(), sha256_of(""), "Not a regular file"},
        {"a socket", socket_path.string(), sha256_of(""), "Not a regular file"},
        {"/dev/zero", "/dev/zero", sha256_of(""), "Not a regular file"},
        {"a directory", dir.path().string(), sha256_of(""), "Is a directory (os error 21)"},
        {"a missing path", (dir / "missing").string(), sha256_of(""), "No such file or directory (os error 2)"},
        {"an empty path", "", sha256_of(""), "No such file or directory (os error 2)"},
        {"a link loop", (dir / "loop-a").string(), sha256_of(""), "Too many levels of symbolic links (os error 40)"},
        {"no path", std::nullopt, sha256_of(text), "No file path provided"},
        {"no sha256", plain.string(), std::nullopt, "Hashes do not match"},
        {"another digest", plain.string(), sha256_of("other"), "Hashes do not match"},
        {"over the cap", big.string(), sha256_of(std::string(1025, 'x')), "File too large"},
        {"a NUL in the path", plain.string() + std::string(1, '\0') + "x", sha256_of(text),
         "path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        rig::Server server = storage_server();
        const auto outcome = run_job({.id = "bad-1", .path = c.path, .md5 = "x", .sha1 = "y", .sha256 = c.sha256},
                                     server);
        // A file that fails the check is a finished job, not an error: the server hears of it
        // through failjob and run returns a value. The upload tests below show when run returns an
        // error.
        EXPECT_THAT(outcome.result, IsOk());
        EXPECT_EQ(outcome.slots_back, 1u);
        EXPECT_EQ(outcome.other_signals, 0u);
        // /dev/zero never ends and the FIFO has no writer, so finishing within a second shows that
        // the job did not try to read either to its end.
        EXPECT_LT(outcome.took, 1s);
        const auto requests = server.requests();
        // The full list is compared, so a completion report or a request for an upload address
        // would also fail the case.
        ASSERT_EQ(sequence(requests), std::vector<std::string>{"POST /api/agents/failjob"});
        EXPECT_EQ(header_of(requests[0], "job"), "bad-1");
        EXPECT_EQ(api::test_util::body_of(requests[0]), json({{"message", c.failure}}).dump());
        EXPECT_THAT(job_lines(log), ::testing::ElementsAre("ERROR Could not verify local file integrity: " + c.failure));
    }
    ::close(sock);
}

// ---- files that go out ----

TEST(FileRetrievalJob, FilesThatMatchGoOutWithTheirOwnContentMd5) {
    TempDir dir;
    const std::string text = "line one\nline two\n";
    const fs::path plain = dir.write("notes.txt", text);
    const fs::path empty = dir.write("empty", "");
    // Exactly as long as the cap of 4096 set below, so the limit is inclusive: 4096 bytes go out,
    // while 1025 under a cap of 1024 were refused above.
    const fs::path at_cap = dir.write("at-cap.bin", std::string(4096, '\x01'));
    std::string version;
    {
        // The text stays the same while the kernel runs, so this read and the job's own see the
        // same bytes and the digest made from it holds.
        auto read = support::read_host_file("/proc/version");
        ASSERT_THAT(read, IsOk());
        version = *read;
    }
    // Were it empty, the kernel-file case would repeat the empty-file case and prove nothing about
    // files that report size 0.
    ASSERT_FALSE(version.empty());
    CapOverride cap(4096);

    struct Case {
        std::string name;
        std::string path;
        std::string sha256;
        std::string content;
    };
    const Case cases[] = {
        {"the digest in upper case", plain.string(), upper(sha256_of(text)), text},
        {"the digest in mixed case", plain.string(), mixed_case(sha256_of(text)), text},
        {"an empty file", empty.string(), sha256_of(""), ""},
        {"exactly the cap", at_cap.string(), sha256_of(std::string(4096, '\x01')), std::string(4096, '\x01')},
        // A kernel file that reports size 0: read to its end all the same.
        {"a kernel file", "/proc/version", sha256_of(version), version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig::Server server = storage_server();
        // The job's "md5" and "sha1" are not the file's and play no part.
        const auto outcome =
            run_job({.id = "ok-1", .path = c.path, .md5 = "0000", .sha1 = "1111", .sha256 = c.sha256}, server);
        EXPECT_THAT(outcome.result, IsOk());
        EXPECT_EQ(outcome.slots_back, 1u);
        const auto requests = server.requests();
        // Guards the index below: a job that goes through makes four requests, and the PUT is the
        // third, after the completion and the address.
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[2]["method"], "PUT");
        EXPECT_EQ(api::test_util::body_of(requests[2]), c.content);
        EXPECT_EQ(header_of(requests[2], "content-md5"), content_md5_of(c.content));
        // Without an authenticator the header is there, empty.
        EXPECT_EQ(header_of(requests[2], "authenticator"), "");
    }
    EXPECT_EQ(content_md5_of(""), EMPTY_MD5);
}

// ---- the upload ----

TEST(FileRetrievalJob, AFailedUploadIsReportedAfterTheCompletionAndEndsTheJobWithItsText) {
    TempDir dir;
    const std::string text = "payload";
    // The file sits in a subdirectory so that the expected log line, which says just "report.csv",
    // shows that the directory is left out.
    const fs::path file = dir.write("sub/report.csv", text);
    const json put_500 = {{"method", "PUT"}, {"path_prefix", "/storage/"}, {"status", 500}};
    const json put_dropped = {{"method", "PUT"}, {"path_prefix", "/storage/"}, {"action", "drop"}};
    const json notice_dropped = {{"method", "POST"}, {"path", "/api/agents/uploadCompleted"}, {"action", "drop"}};
    struct Case {
        std::string name;
        json script;
        std::vector<std::string> upload;  // the requests between completejob and failjob
        std::string failure;
    };
    // The first three cases end in the same text because each leaves no address that took the
    // file: an empty list offers none, and the single generated one fails. In the last case the
    // file is stored and the notice fails, so the text is the client's own. notice_dropped is
    // listed twice to match the two notices among the expected requests.
    const Case cases[] = {
        {"no upload address", json::array({{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"body", "[]"}}}),
         {"GET /api/agents/uploadUrl"}, "Exhausted all upload URL options"},
        {"every PUT 500", json::array({put_500}),
         {"GET /api/agents/uploadUrl", "PUT /storage/object/1"}, "Exhausted all upload URL options"},
        {"the connection dropped during the PUT", json::array({put_dropped}),
         {"GET /api/agents/uploadUrl", "PUT /storage/object/1"}, "Exhausted all upload URL options"},
        // The notice goes on a connection already used, which the client tries once more on a new one.
        {"the connection dropped during the notice", json::array({notice_dropped, notice_dropped}),
         {"GET /api/agents/uploadUrl", "PUT /storage/object/1", "POST /api/agents/uploadCompleted",
          "POST /api/agents/uploadCompleted"},
         "Error communicating with API: Unable to get data: Empty reply from server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        rig::Server server = storage_server(c.script);
        const auto outcome = run_job({.id = "up-1", .path = file.string(), .sha256 = sha256_of(text)}, server);
        ASSERT_FALSE(outcome.result.has_value());
        const std::string failure = outcome.result.error();
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(outcome.slots_back, 1u);

        const auto requests = server.requests();
        // The completion goes out before the upload is tried, so a job whose upload fails is
        // reported twice: first as complete, then as failed.
        std::vector<std::string> expected = {"POST /api/agents/completejob"};
        expected.insert(expected.end(), c.upload.begin(), c.upload.end());
        expected.push_back("POST /api/agents/failjob");
        ASSERT_EQ(sequence(requests), expected);
        EXPECT_EQ(header_of(requests.back(), "job"), "up-1");
        // The server must get the very text that run returned, here rebuilt through the JSON
        // library so that both sides are escaped alike.
        EXPECT_EQ(api::test_util::body_of(requests.back()), json({{"message", failure}}).dump());
        EXPECT_THAT(job_lines(log), ::testing::ElementsAre("ERROR Could not upload report.csv: " + failure,
                                                           "DEBUG File retrieval job up-1 complete"));
    }
}

TEST(FileRetrievalJob, AFailedUploadWhoseReportAlsoFailsSaysSoAndKeepsTheUploadsText) {
    TempDir dir;
    const fs::path file = dir.write("report.csv", "payload");
    CaptureLog log;
    // Two things go wrong at once: the empty list ends the upload, and the dropped connection then
    // ends the report about it.
    rig::Server server = storage_server(json::array(
        {{{"method", "GET"}, {"path", "/api/agents/uploadUrl"}, {"body", "[]"}},
         {{"method", "POST"}, {"path", "/api/agents/failjob"}, {"action", "drop"}}}));
    const auto outcome = run_job({.id = "up-2", .path = file.string(), .sha256 = sha256_of("payload")}, server);
    // The first failure is the one returned. The failed report shows up in the log alone and does
    // not replace it.
    EXPECT_EQ(outcome.result, std::unexpected(std::string("Exhausted all upload URL options")));
    EXPECT_EQ(outcome.slots_back, 1u);
    const auto lines = job_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ERROR Could not upload report.csv: Exhausted all upload URL options");
    // Only the start is fixed, since the rest is the HTTP client's description of the dropped
    // connection.
    EXPECT_THAT(lines[1], ::testing::StartsWith("ERROR Could not fail API job: Unable to get data: "));
    EXPECT_EQ(lines[2], "DEBUG File retrieval job up-2 complete");
}

TEST(FileRetrievalJob, StorageThatHoldsTheObjectAndANoticeRefusedStillCountAsUploaded) {
    TempDir dir;
    const fs::path file = dir.write("a b/c.log", "log line\n");
    struct Case {
        std::string name;
        json script;
        std::vector<std::string> lines;
    };
    // A 403 on the PUT counts as stored, unlike the 500 in the failure test, so the notice still
    // follows. A notice answered with 500 costs just a warning, whereas a notice whose connection
    // is dropped ends the job with an error: an answer of any kind is handled apart from no
    // answer.
    const Case cases[] = {
        {"every PUT 403", json::array({{{"method", "PUT"}, {"path_prefix", "/storage/"}, {"status", 403}}}),
         {"INFO Upload of c.log complete", "DEBUG File retrieval job ok-2 complete"}},
        {"the notice answered 500",
         json::array({{{"method", "POST"}, {"path", "/api/agents/uploadCompleted"}, {"status", 500}}}),
         {"WARN Server answered the upload notice for c.log with status 500", "INFO Upload of c.log complete",
          "DEBUG File retrieval job ok-2 complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        rig::Server server = storage_server(c.script);
        // The completion report's failure is only logged: the job goes on.
        const auto outcome = run_job({.id = "ok-2", .path = file.string(), .sha256 = sha256_of("log line\n")}, server);
        EXPECT_THAT(outcome.result, IsOk());
        EXPECT_EQ(outcome.slots_back, 1u);
        EXPECT_EQ(sequence(server.requests()),
                  (std::vector<std::string>{"POST /api/agents/completejob", "GET /api/agents/uploadUrl",
                                            "PUT /storage/object/1", "POST /api/agents/uploadCompleted"}));
        EXPECT_EQ(job_lines(log), c.lines);
    }
}

TEST(FileRetrievalJob, ACompletionReportThatFailsIsLoggedAndTheUploadGoesOn) {
    TempDir dir;
    const fs::path file = dir.write("x.txt", "x");
    CaptureLog log;
    rig::Server server =
        storage_server(json::array({{{"method", "POST"}, {"path", "/api/agents/completejob"}, {"action", "drop"}}}));
    const auto outcome = run_job({.id = "ok-3", .path = file.string(), .sha256 = sha256_of("x")}, server);
    EXPECT_THAT(outcome.result, IsOk());
    // The dropped completion appears once, not twice like the dropped notice above, because it is
    // the client's first request and so has no used connection to retry from.
    EXPECT_EQ(sequence(server.requests()),
              (std::vector<std::string>{"POST /api/agents/completejob", "GET /api/agents/uploadUrl",
                                        "PUT /storage/object/1", "POST /api/agents/uploadCompleted"}));
    const auto lines = job_lines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR Can't complete job: Unable to get data: "));
    EXPECT_EQ(lines[1], "INFO Upload of x.txt complete");
}

// ---- a file swapped while jobs read it ----

TEST(FileRetrievalJob, AFileSwappedByRenameNeverGoesOutUnderTheOtherContentsDigest) {
    TempDir dir;
    // The contents differ in length and in every byte, so a read that mixed the two would match
    // neither digest.
    const std::string first(48 * 1024, 'a');
    const std::string second(40 * 1024, 'b');
    const std::string digests[] = {sha256_of(first), sha256_of(second)};
    const fs::path target = dir / "swapped.bin";
    dir.write("swapped.bin", first);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (std::uint64_t n = 0; !stop.load(); ++n) {
            // Even rounds write the second content to next-0 and odd rounds the first to next-1,
            // so the first swap already changes the target. The file is written in full before the
            // rename puts it in place in one step, so the path never names a half-written file.
            const fs::path next = dir.write("next-" + std::to_string(n % 2), n % 2 ? first : second);
            std::error_code ec;
            // The overload with an error_code does not throw; an exception leaving the thread's
            // function would end the whole process.
            fs::rename(next, target, ec);
        }
    });
    rig::Server server = storage_server();
    flow::NodeHub hub;
    flow::SharedApi api(api::test_util::make_client(api::test_util::config_for(server.url(""))));
    CaptureLog quiet(std::nullopt);
    std::size_t slots = 0;
    for (int i = 0; i < 200; ++i) {
        // Even jobs ask for the first content and odd ones for the second, whatever is in place at
        // that moment. A mismatch is therefore an ordinary outcome, which the job reports while
        // still returning a value.
        const FileRetrievalJob job{.id = "swap-" + std::to_string(i), .path = target.string(), .sha256 = digests[i % 2]};
        // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not
        // been joined, which terminates the process.
        EXPECT_THAT(file_retrieval::run(job, flow::new_link(hub.registry(), 1), api), IsOk());
        while (hub.try_receive_numbered()) ++slots;
    }
    stop = true;
    // Joined before dir goes out of scope, so the swapper is not writing into a directory that is
    // being removed.
    swapper.join();
    EXPECT_EQ(slots, 200u);

    // Jobs run one after the other: each PUT belongs to the completejob before it.
    std::size_t stored = 0;
    std::optional<std::string> job;
    for (const auto& r : server.requests()) {
        if (r["target"] == "/api/agents/completejob") job = header_of(r, "job");
        if (r["method"] != "PUT") continue;
        ASSERT_TRUE(job.has_value());
        // Drops the five characters of "swap-": "swap-17" gives 17, and 17 % 2 picks the second
        // digest, the one that job asked for.
        const int index = std::stoi(job->substr(5));
        const std::string body = api::test_util::body_of(r);
        EXPECT_EQ(header_of(r, "content-md5"), content_md5_of(body)) << *job;
        // The heart of the test: what was stored is the content the job named, not the one that
        // happened to be in place before or after the check.
        EXPECT_EQ(sha256_of(body), digests[index % 2]) << *job;
        ++stored;
    }
    // If no job had matched, the loop would have checked nothing and still passed.
    EXPECT_GT(stored, 0u);
}

}  // namespace
}  // namespace agent::jobs::file_retrieval_test
