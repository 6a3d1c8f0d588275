// The jobs of a heartbeat reply: the job records and their reader, the ids and
// display names, the reading of whole replies with the self-update gate, and
// the survey options of a scan job.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/jobs/agent_job.hpp"
#include "agent/jobs/execute.hpp"
#include "agent_types/json/reader.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace job_records_tests {

using agent::jobs::AgentJob;
using agent::jobs::ExtensionVersion;
using agent::jobs::FetchLogsJob;
using agent::jobs::FileRetrievalJob;
using agent::jobs::IncrementalScanJob;
using agent::jobs::InstallJob;
using agent::jobs::JobParseError;
using agent::jobs::JobsReply;
using agent::jobs::RegistrationJob;
using agent::jobs::ResponseJob;
using agent::jobs::ScanJob;
using agent::jobs::ScanOptions;
using agent::jobs::UninstallJob;
using agent::jobs::UpdateJob;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErrWith;
using support::testing::IsOk;
using testing::StrEq;

// The log target that the records are compared with below. The log tests check it exactly, so
// renaming the target in the reader has to be matched here.
constexpr std::string_view JOBS_TARGET = "agent::jobs";
// Passed to the reader as the agent's own version in each reply test. A reply whose "agentVersion"
// is exactly this text asks for no update; "OWN" and "own " count as different versions.
constexpr std::string_view OWN_VERSION = "own";
constexpr std::string_view SKIPPING = "Skipping agent update due to configuration settings";

// Works in two steps, text to JSON value and JSON value to job, so that a typing mistake in a
// fixture is not taken for a refusal by the job reader. ADD_FAILURE is used because gtest's ASSERT
// macros need a function that returns void; the returned error then lets the caller carry on to
// its own check.
std::expected<AgentJob, JobParseError> parse_job_text(std::string_view text) {
    auto value = agent_types::json::parse(text);
    if (!value) {
        ADD_FAILURE() << "fixture is not JSON: " << text;
        return std::unexpected(JobParseError::json());
    }
    return agent::jobs::parse_job(*value);
}

// One case: the job object, and either the job or the error's text with,
// for a `Json` error, the reader's message kept inside.
struct JobCase {
    std::string text;
    // Set when the text must parse; nullopt means that an error is expected, and then `error` and
    // perhaps `cause` apply.
    std::optional<AgentJob> job;
    std::string error;
    // Empty for errors that are not of kind `Json`. check_job_case uses that emptiness to choose
    // which kind to demand.
    std::string cause;
};

// Takes the bare record and wraps it in AgentJob here, so one table can mix the different record
// types.
template <class Record>
JobCase ok(std::string text, Record record) {
    return {std::move(text), AgentJob(std::move(record)), {}, {}};
}
JobCase fails(std::string text, std::string error) { return {std::move(text), std::nullopt, std::move(error), {}}; }
// The outer text is the same for every `Json` error, so the cause is what tells one such case from
// another.
JobCase json_fails(std::string text, std::string cause) {
    return {std::move(text), std::nullopt, "Could not parse jobs json", std::move(cause)};
}

// An ASSERT that fails here leaves this function but not the test, so the loop that calls it still
// goes on to the remaining cases.
void check_job_case(const JobCase& c, const std::expected<AgentJob, JobParseError>& parsed) {
    if (c.job) {
        ASSERT_THAT(parsed, IsOk());
        // Compared inside EXPECT_TRUE with a hand-written message: a mismatch shows the kind and
        // id that were parsed, which with the traced case text is enough to find the row.
        EXPECT_TRUE(*parsed == *c.job) << "kind " << static_cast<int>(parsed->kind()) << ", id " << parsed->id();
        return;
    }
    ASSERT_THAT(parsed, IsErrWith(StrEq(c.error)));
    const JobParseError& e = parsed.error();
    if (c.cause.empty()) {
        EXPECT_NE(e.kind(), JobParseError::Kind::Json);
        return;
    }
    ASSERT_EQ(e.kind(), JobParseError::Kind::Json);
    // Must come before the next check, which dereferences the pointer.
    ASSERT_NE(e.read_error(), nullptr);
    EXPECT_EQ(e.read_error()->message(), c.cause);
    // The message stays inside: the texts are those of the plain form.
    EXPECT_EQ(e.debug(), "Json");
    // The reader's message is reachable through read_error() alone; source() stays empty even
    // though there is an underlying error.
    EXPECT_FALSE(e.source().has_value());
}

ScanOptions process_and_600() {
    ScanOptions o;
    o.process = true;
    o.max_extension_run_time = 600;
    return o;
}

TEST(ParseJob, RecordsByTheGenericRule) {
    // The values alternate from true, so a flag read into its neighbour's place would show up as a
    // difference. The order is that of the struct's members, which is also the order of the array
    // form: eleven flags, then the run time of 30.
    ScanOptions all_positional{true, false, true, false, true, false, true, false, true, false, true, 30};
    // Expected for both the object and the array form of "extensionVersion". The doubled braces
    // make nlohmann::json build the object {"k":1}, and the nullopt stands for "globals" given as
    // null.
    ResponseJob response{"r", "response", "A", "e", "er", "ev",
                         ExtensionVersion{nlohmann::json{{"k", 1}}, std::nullopt, "print(1)"}};
    // Some neighbouring rows mark a boundary. An unknown key may appear twice, but a repeated
    // known key such as "id" is refused. The array of thirteen 1s is refused for its length and
    // not for its integers, so the length error wins over the type error. "options" given as null
    // leaves the job without options, while an array of twelve nulls gives a ScanOptions with
    // nothing set; survey_options_from_scan treats those two very differently.
    const std::vector<JobCase> cases{
        ok(R"({"type":"scan","id":"7"})", ScanJob{"7"}),
        fails(R"({"type":"SCAN","id":"7"})", "Invalid job type: SCAN"),
        fails(R"({"id":"7"})", "Job contains no type"),
        fails(R"({"type":3,"id":"7"})", "Job contains no type"),
        fails(R"({"type":null,"id":"7"})", "Job contains no type"),
        fails(R"(["scan","7"])", "Job contains no type"),
        fails(R"(1)", "Job contains no type"),
        json_fails(R"({"type":"fetch-logs"})", "missing field `id`"),
        json_fails(R"({"type":"fetch-logs","id":7})", "invalid type: integer `7`, expected a string"),
        json_fails(R"({"type":"fetch-logs","id":null})", "invalid type: null, expected a string"),
        json_fails(R"({"type":"uninstall","id":"1","id":"2"})", "duplicate field `id`"),
        ok(R"({"type":"install","id":"9","unknown":[1,2],"unknown":{}})", InstallJob{"9"}),
        // "type" is no field of the records but the response job's.
        ok(R"({"type":"uninstall","id":"u","type":"uninstall"})", UninstallJob{"u"}),
        json_fails(R"({"type":"response","id":"r","type":"response"})", "duplicate field `type`"),
        ok(R"({"type":"scan","id":"1","options":null})", ScanJob{"1"}),
        ok(R"({"type":"scan","id":"1","options":{"process":true,"max_extension_run_time":600}})",
           ScanJob{"1", std::nullopt, process_and_600()}),
        ok(R"({"type":"scan","id":"1","options":[true,false,true,false,true,false,true,false,true,false,true,30]})",
           ScanJob{"1", std::nullopt, all_positional}),
        ok(R"({"type":"scan","id":"1","options":[null,null,null,null,null,null,null,null,null,null,null,null]})",
           ScanJob{"1", std::nullopt, ScanOptions{}}),
        json_fails(R"({"type":"scan","id":"1","options":{"process":"true"}})",
                   "invalid type: string \"true\", expected a boolean"),
        json_fails(R"({"type":"scan","id":"1","options":[true,true,true,true,true,true,true,true,true,true,true]})",
                   "invalid length 11, expected struct ScanOptions with 12 elements"),
        json_fails(R"({"type":"scan","id":"1","options":[1,1,1,1,1,1,1,1,1,1,1,1,1]})",
                   "invalid length 13, expected struct ScanOptions with 12 elements"),
        json_fails(R"({"type":"scan","id":"1","options":"all"})",
                   "invalid type: string \"all\", expected struct ScanOptions"),
        json_fails(R"({"type":"scan","id":"1","options":{"max_extension_run_time":-1}})",
                   "invalid value: integer `-1`, expected u64"),
        json_fails(R"({"type":"scan","id":"1","options":{"max_extension_run_time":1.5}})",
                   "invalid type: floating point `1.5`, expected u64"),
        ok(R"({"type":"scan","id":"s","scanId":"S","authenticator":"A","differential":false})",
           ScanJob{"s", "S", std::nullopt, "A", false}),
        json_fails(R"({"type":"scan","id":"s","differential":"yes"})",
                   "invalid type: string \"yes\", expected a boolean"),
        json_fails(R"({"type":"rts","id":"1","lastProcessItem":-1})", "invalid value: integer `-1`, expected u64"),
        json_fails(R"({"type":"rts","id":"1","lastProcessItem":5.0})",
                   "invalid type: floating point `5.0`, expected u64"),
        ok(R"({"type":"rts","id":"1","lastProcessItem":5,"lastMemscanItem":null,"scanId":"S"})",
           IncrementalScanJob{"1", "S", std::nullopt, 5, std::nullopt}),
        json_fails(R"({"type":"file-retrieval","id":"2","path":12})", "invalid type: integer `12`, expected a string"),
        ok(R"({"type":"file-retrieval","id":"2","path":"/p","authenticator":"A","md5":"m","sha1":"s1","sha256":"S2"})",
           FileRetrievalJob{"2", "/p", "A", "m", "s1", "S2"}),
        ok(R"({"type":"fetch-logs","id":"f"})", FetchLogsJob{"f"}),
        ok(R"({"type":"response","id":"r","authenticator":"A","extensionId":"e","extensionResponseId":"er",)"
           R"j("extensionVersionId":"ev","extensionVersion":{"args":{"k":1},"globals":null,"body":"print(1)"}})j",
           response),
        ok(R"({"id":"r","authenticator":"A","extensionId":"e","extensionResponseId":"er","extensionVersionId":"ev",)"
           R"j("extensionVersion":[{"k":1},null,"print(1)"],"type":"response"})j",
           response),
        json_fails(R"({"type":"response","id":"r","extensionVersion":[null,null]})",
                   "invalid length 2, expected struct ExtensionVersion with 3 elements"),
        json_fails(R"({"type":"response","id":"r","extensionVersion":{"body":1}})",
                   "invalid type: integer `1`, expected a string"),
    };
    for (const auto& c : cases) {
        // Adds the job text to any failure reported by check_job_case, whose own messages don't
        // say which row they belong to.
        SCOPED_TRACE(c.text);
        check_job_case(c, parse_job_text(c.text));
    }
}

TEST(ParseJob, AnyJsonIsKeptAsItCame) {
    auto job = parse_job_text(
        R"({"type":"response","id":"r","extensionVersion":{"args":[1,"a",{"b":null}],"globals":"g"}})");
    ASSERT_THAT(job, IsOk());
    // A reference into `job`, so `job` has to outlive the checks below.
    const auto& version = job->as<ResponseJob>().extension_version;
    ASSERT_TRUE(version.has_value());
    // "args" mixes a number, a string and a nested null to show that the value is kept whole: the
    // null inside stays a JSON null, whereas a missing "body" becomes nullopt.
    EXPECT_EQ(version->args, nlohmann::json::parse(R"([1,"a",{"b":null}])"));
    EXPECT_EQ(version->globals, nlohmann::json("g"));
    EXPECT_EQ(version->body, std::nullopt);
}

TEST(AgentJob, IdsAndDisplayNames) {
    struct Case {
        AgentJob job;
        AgentJob::Kind kind;
        const char* id;
        const char* display;
    };
    // Three rows break the "name (id)" pattern. A registration has no id of its own and answers
    // with a fixed text, an update has an empty id although it carries the version "abc", and
    // fetching logs has an id but leaves it out of its display name.
    const Case cases[] = {
        {AgentJob(ScanJob{"1"}), AgentJob::Kind::FullScan, "1", "Full Scan (1)"},
        {AgentJob(IncrementalScanJob{"2"}), AgentJob::Kind::IncrementalScan, "2", "Incremental Scan (2)"},
        {AgentJob(RegistrationJob{}), AgentJob::Kind::Registration, "Not Implemented Yet", "Registration Request"},
        {AgentJob(FileRetrievalJob{"3"}), AgentJob::Kind::FileRetrieval, "3", "File Retrieval (3)"},
        {AgentJob(UninstallJob{"4"}), AgentJob::Kind::Uninstall, "4", "Uninstall Request (4)"},
        {AgentJob(InstallJob{"5"}), AgentJob::Kind::Install, "5", "Install Request (5)"},
        {AgentJob(UpdateJob{"abc"}), AgentJob::Kind::Update, "", "Updating Agent"},
        {AgentJob(FetchLogsJob{"7"}), AgentJob::Kind::FetchLogs, "7", "Fetching Logs"},
        {AgentJob(ResponseJob{"8"}), AgentJob::Kind::Response, "8", "Response (8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.job.kind(), c.kind);
        EXPECT_EQ(c.job.id(), c.id);
        EXPECT_EQ(c.job.display_name(), c.display);
    }
}

// ---- Whole replies ---------------------------------------------------------------

std::expected<JobsReply, JobParseError> read_reply(std::uint32_t status, std::string_view body,
                                                   bool versioning_allowed = true) {
    // Fixes the own version for the tests, leaving status, body and the versioning switch to the
    // caller. The switch is on by default, so a body with a differing "agentVersion" and status
    // 200 can come back as an update job.
    return agent::jobs::jobs_from_reply(status, body, versioning_allowed, OWN_VERSION);
}

// Keeps the order of the jobs, so comparing the result with an expected list also checks that the
// reply's order was kept.
std::vector<AgentJob::Kind> kinds(const JobsReply& reply) {
    std::vector<AgentJob::Kind> out;
    for (const auto& job : reply.jobs) out.push_back(job.kind());
    return out;
}

// A depth of 2 gives "[[]]". The result is valid JSON for any depth from 1 up; the nesting limit
// is what makes the deep ones fail.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JobsFromReply, StatusCodes) {
    using K = AgentJob::Kind;
    // Holds a job and "monitored" together, so the table can show which of the two a given status
    // lets through.
    const std::string body = R"({"jobs":[{"type":"scan","id":"1"}],"monitored":true})";
    struct Case {
        std::uint32_t status;
        std::string body;
        std::vector<K> kinds;
        std::optional<bool> monitored;
    };
    // For 204, 402 and 502 the jobs in the body are dropped but "monitored" is still read. A 401
    // yields a registration job whatever the body lists, and a body that is empty or not JSON is
    // no error for 204 and 401: "monitored" is then just unset.
    const Case cases[] = {
        {200, body, {K::FullScan}, true},
        {200, R"({"monitored":false})", {}, false},
        {204, body, {}, true},
        {402, body, {}, true},
        {502, R"({"monitored":false})", {}, false},
        {204, "", {}, std::nullopt},
        {401, body, {K::Registration}, true},
        {401, "Unauthorized", {K::Registration}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
        // Created before the reply is read and anew for each case, so the trace line looked for
        // below can't come from an earlier case.
        CaptureLog log;
        auto reply = read_reply(c.status, c.body);
        ASSERT_THAT(reply, IsOk());
        EXPECT_EQ(kinds(*reply), c.kinds);
        EXPECT_EQ(reply->monitored, c.monitored);
        EXPECT_TRUE(log.contains(Level::Trace, "Response code from server: " + std::to_string(c.status)));
    }
    // These statuses are refused although the body is readable. Being in the 2xx range is not
    // enough: 201 fails while 204 above succeeds.
    for (std::uint32_t status : {500u, 302u, 404u, 0u, 201u}) {
        SCOPED_TRACE(status);
        EXPECT_THAT(read_reply(status, body), IsErrWith(StrEq("Invalid server response: " + std::to_string(status))));
    }
}

TEST(JobsFromReply, TheTraceLineNamesTheTarget) {
    CaptureLog log;
    (void)read_reply(500, "");
    const auto records = log.records();
    // An ASSERT, because the lines below index the first record. It also shows that a refused
    // status logs nothing beyond the response code.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Trace);
    EXPECT_EQ(records[0].target, JOBS_TARGET);
    EXPECT_EQ(records[0].message, "Response code from server: 500");
}

TEST(JobsFromReply, HostileBodiesAndJobLists) {
    using K = AgentJob::Kind;
    // The outer object is one level and the 999 arrays bring it to 1,000, the deepest that is
    // read. The job comes after the nesting, so finding it shows that reading went on past the
    // deep part.
    const std::string deepest_read = R"({"x":)" + nested_arrays(999) + R"(,"jobs":[{"type":"install","id":"i"}]})";
    struct Case {
        std::string body;
        std::vector<K> kinds;  // when it succeeds
        std::optional<bool> monitored;
        std::string error;  // empty: succeeds
    };
    // Wrong types at the top level are tolerated: "jobs" as an object or null gives no jobs, and
    // "monitored" as a string stays unset. Inside the list nothing is: one bad job fails the whole
    // reply, even after a good one. For the u64 limit, 18446744073709551615 is 2^64 - 1 and
    // passes, while one more is refused; 1e3 is refused too, as a floating point number, although
    // its value is whole.
    const Case cases[] = {
        {"not json", {}, std::nullopt, "Could not parse jobs json"},
        {"{\"monitored\":true,\"jobs\":[],\"x\":\"\xff\"}", {}, std::nullopt, "Could not parse jobs json"},
        {std::string(100000, '['), {}, std::nullopt, "Could not parse jobs json"},
        {R"({"monitored":true,"jobs":[)" + nested_arrays(1000) + "]}", {}, std::nullopt, "Could not parse jobs json"},
        // Replies nest up to 1,000 levels: more than the store's records.
        {deepest_read, {K::Install}, std::nullopt, ""},
        {R"({"jobs":{},"monitored":"yes","agentVersion":5})", {}, std::nullopt, ""},
        {R"({"monitored":true})", {}, true, ""},
        {R"([{"type":"scan","id":"1"}])", {}, std::nullopt, ""},
        {R"({"jobs":null})", {}, std::nullopt, ""},
        {R"({"jobs":[1]})", {}, std::nullopt, "Job contains no type"},
        {R"({"jobs":[{"type":"SCAN","id":"1"}]})", {}, std::nullopt, "Invalid job type: SCAN"},
        {R"({"jobs":[{"type":"scan","id":"1"},{"type":"install"}],"monitored":true})", {}, std::nullopt,
         "Could not parse jobs json"},
        {R"({"jobs":[{"type":"uninstall","id":"1"},{"type":"scan","id":"2","id":"3"}]})", {}, std::nullopt,
         "Could not parse jobs json"},
        {R"({"jobs":[{"type":"scan","id":"1","options":{"process":"true"}}]})", {}, std::nullopt,
         "Could not parse jobs json"},
        {R"({"jobs":[{"type":"scan","id":"1","options":{"max_extension_run_time":1e3}}]})", {}, std::nullopt,
         "Could not parse jobs json"},
        {R"({"jobs":[{"type":"scan","id":"1","options":{"max_extension_run_time":18446744073709551616}}]})", {},
         std::nullopt, "Could not parse jobs json"},
        {R"({"jobs":[{"type":"scan","id":"1","options":{"max_extension_run_time":18446744073709551615}}]})",
         {K::FullScan}, std::nullopt, ""},
        {R"({"jobs":[{"type":"file-retrieval","id":"1","path":12}]})", {}, std::nullopt, "Could not parse jobs json"},
        {R"({"jobs":[{"type":"scan","id":"1"},{"type":"rts","id":"2"},{"type":"file-retrieval","id":"3"},)"
         R"({"type":"uninstall","id":"4"},{"type":"install","id":"5"},{"type":"fetch-logs","id":"6"},)"
         R"({"type":"response","id":"7"}]})",
         {K::FullScan, K::IncrementalScan, K::FileRetrieval, K::Uninstall, K::Install, K::FetchLogs, K::Response},
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Cut to 120 characters because one body is 100,000 brackets long and would swamp the
        // failure output.
        SCOPED_TRACE(c.body.substr(0, 120));
        // Versioning is off so that the self-update gate can't replace the job list, and the
        // list's own jobs and errors are what comes back.
        auto reply = read_reply(200, c.body, false);
        if (c.error.empty()) {
            ASSERT_THAT(reply, IsOk());
            EXPECT_EQ(kinds(*reply), c.kinds);
            EXPECT_EQ(reply->monitored, c.monitored);
        } else {
            EXPECT_THAT(reply, IsErrWith(StrEq(c.error)));
        }
    }
}

TEST(JobsFromReply, AnUnreadableBodyKeepsWhyInside) {
    // Brackets that never close would be an error at the end of the text as well; the message
    // checked below shows that the nesting limit is hit first.
    auto deep = read_reply(200, std::string(100000, '['));
    ASSERT_FALSE(deep.has_value());
    ASSERT_NE(deep.error().read_error(), nullptr);
    EXPECT_EQ(deep.error().read_error()->message(), "recursion limit exceeded");

    // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows where the second byte should be.
    auto not_utf8 = read_reply(200, "{\"jobs\":[],\"x\":\"\xc3\"}");
    ASSERT_FALSE(not_utf8.has_value());
    ASSERT_NE(not_utf8.error().read_error(), nullptr);
    EXPECT_EQ(not_utf8.error().read_error()->message(), "stream did not contain valid UTF-8");

    // The first job is complete, so the message kept inside must come from the second one.
    auto missing_id = read_reply(200, R"({"jobs":[{"type":"scan","id":"1"},{"type":"install"}]})");
    ASSERT_FALSE(missing_id.has_value());
    ASSERT_NE(missing_id.error().read_error(), nullptr);
    EXPECT_EQ(missing_id.error().read_error()->message(), "missing field `id`");
}

TEST(JobsFromReply, SelfUpdateGate) {
    using K = AgentJob::Kind;
    const std::string scan = R"({"type":"scan","id":"1"})";
    const std::string retrieval = R"({"type":"file-retrieval","id":"2"})";
    const std::string uninstall = R"({"type":"uninstall","id":"3"})";
    // Lacks "id", so it fails whenever the list is really parsed. That makes it a probe for
    // whether the gate got in before the job errors counted.
    const std::string broken = R"({"type":"install"})";
    // `version` is raw JSON text and not a plain string, which lets a case pass 5 or null as well
    // as a quoted name. An empty `version` leaves the key out: body(scan, "5") ends in
    // ],"agentVersion":5} and body(scan, "") ends in ]}.
    auto body = [](const std::string& jobs, const std::string& version) {
        return R"({"monitored":false,"jobs":[)" + jobs + "]" + (version.empty() ? "" : ",\"agentVersion\":" + version) +
               "}";
    };
    struct Case {
        std::string body;
        bool versioning_allowed;
        std::vector<K> kinds;
        std::string update_to;  // the version an Update carries
        bool fails = false;
    };
    // A differing version string replaces the whole list with one update job, even when the list
    // is empty or broken. The exception is a list that parses and has an uninstall job in any
    // position: it is kept as it came. An uninstall beside a broken job does not count, so that
    // reply still becomes an update. A version that is a number, null or absent never triggers the
    // gate, and neither does any version with versioning off; a broken list then fails as usual.
    const Case cases[] = {
        {body(scan + "," + retrieval, R"("other")"), true, {K::Update}, "other"},
        {body(uninstall + "," + scan, R"("other")"), true, {K::Uninstall, K::FullScan}, ""},
        {body(scan + "," + uninstall, R"("other")"), true, {K::FullScan, K::Uninstall}, ""},
        {body(broken, R"("other")"), true, {K::Update}, "other"},
        {body(uninstall + "," + broken, R"("other")"), true, {K::Update}, "other"},
        {body("", R"("other")"), true, {K::Update}, "other"},
        {body(scan, R"("own")"), true, {K::FullScan}, ""},
        {body(scan, R"("OWN")"), true, {K::Update}, "OWN"},
        {body(scan, R"("own ")"), true, {K::Update}, "own "},
        {body(scan, "5"), true, {K::FullScan}, ""},
        {body(scan, "null"), true, {K::FullScan}, ""},
        {body(scan, ""), true, {K::FullScan}, ""},
        {body(broken, R"("own")"), true, {}, "", true},
        {body(scan + "," + retrieval, R"("other")"), false, {K::FullScan, K::FileRetrieval}, ""},
        {body(broken, R"("other")"), false, {}, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.body << (c.versioning_allowed ? "" : " (versioning off)"));
        auto reply = read_reply(200, c.body, c.versioning_allowed);
        if (c.fails) {
            EXPECT_THAT(reply, IsErrWith(StrEq("Could not parse jobs json")));
            continue;
        }
        ASSERT_THAT(reply, IsOk());
        EXPECT_EQ(kinds(*reply), c.kinds);
        EXPECT_EQ(reply->monitored, false);
        // Filled in just for the rows that expect an update. The new version travels in the
        // record, not in the id, which stays empty.
        if (!c.update_to.empty()) {
            EXPECT_EQ(reply->jobs[0].as<UpdateJob>().version, c.update_to);
            EXPECT_EQ(reply->jobs[0].id(), "");
        }
    }
    // The gate is for 200 replies only.
    auto not_found = read_reply(404, body(scan, R"("other")"));
    EXPECT_THAT(not_found, IsErrWith(StrEq("Invalid server response: 404")));
    // A 401 gives a registration job and no update, although the version differs and versioning is
    // allowed.
    auto registration = read_reply(401, body(scan, R"("other")"));
    ASSERT_THAT(registration, IsOk());
    EXPECT_EQ(kinds(*registration), std::vector<K>{K::Registration});
}

TEST(JobsFromReply, VersioningOffIsTracedOnEvery200Reply) {
    // Chosen so that nothing in the body decides whether the line is written: a differing version,
    // the agent's own, a list that fails to parse, and no version at all.
    const std::string replies[] = {
        R"({"jobs":[{"type":"scan","id":"1"}],"agentVersion":"other"})",
        R"({"jobs":[],"agentVersion":"own"})",
        R"({"jobs":[{"type":"install"}],"agentVersion":"other"})",
        R"({})",
    };
    for (bool allowed : {false, true}) {
        // One log per pass, so the lines of the versioning-off pass are not counted again in the
        // second one.
        CaptureLog log;
        for (const auto& body : replies) (void)read_reply(200, body, allowed);
        (void)read_reply(204, "{}", allowed);
        (void)read_reply(401, "{}", allowed);
        // Counted by message, since every reply also logs its response code and the total number
        // of records would say little.
        std::size_t traced = 0;
        for (const auto& r : log.records()) {
            if (r.message == SKIPPING) {
                ++traced;
                EXPECT_EQ(r.level, Level::Trace);
                EXPECT_EQ(r.target, JOBS_TARGET);
            }
        }
        // With versioning off the count equals the number of 200 replies, four here, so the 204
        // and 401 replies above must have added none.
        EXPECT_EQ(traced, allowed ? 0u : std::size(replies)) << (allowed ? "versioning allowed" : "versioning off");
    }
}

// ---- Survey options of a scan job ------------------------------------------------

ScanJob scan_with(std::string_view options) {
    // `options` is spliced in as raw JSON, so a caller can pass an object, an array or null.
    auto job = parse_job_text(R"({"type":"scan","id":"1","options":)" + std::string(options) + "}");
    EXPECT_THAT(job, IsOk());
    // On a parse failure, which the line above has already reported, an empty job is returned so
    // that the caller has something to compare and does not read a missing value.
    return job ? job->as<ScanJob>() : ScanJob{};
}

// Only the steps that no "no-" option controls run.
agent_types::options::SurveyOptions only_host_info_and_extensions() {
    // The flags are negative, so true means that a step is left out. This is the starting point
    // for the expected values below, which clear a flag for each step that was asked for.
    agent_types::options::SurveyOptions o;
    o.no_artifacts = o.no_autostarts = o.no_connections = o.no_drivers = o.no_events = o.no_hooks = true;
    o.no_installed = o.no_memscan = o.no_modules = o.no_processes = o.no_users = true;
    return o;
}

TEST(SurveyOptionsFromScan, NoOptionsRunEveryStep) {
    // No "only-" or "no-" option, no output file, no extension time limit.
    const agent_types::options::SurveyOptions every_step;
    EXPECT_EQ(agent::jobs::survey_options_from_scan(ScanJob{"1"}), every_step);
    // "options" given as null counts as no options at all. Compare "{}" in the next test, which
    // turns the optional steps off.
    EXPECT_EQ(agent::jobs::survey_options_from_scan(scan_with("null")), every_step);
}

TEST(SurveyOptionsFromScan, OnlyTheStepsAskedForRun) {
    using agent_types::options::SurveyOptions;
    // Once a scan job has options, a step runs only if its key is true. "process" and "module"
    // therefore clear no_processes and no_modules, and the other flags stay set.
    SurveyOptions processes_and_modules = only_host_info_and_extensions();
    processes_and_modules.no_processes = processes_and_modules.no_modules = false;
    // Giving a time limit switches no step on; it is carried over beside the flags.
    SurveyOptions limited = only_host_info_and_extensions();
    limited.max_extension_run_time = 600;
    SurveyOptions all_but_events;  // every key true except "events"
    all_but_events.no_events = true;

    struct Case {
        const char* options;
        SurveyOptions expected;
    };
    // The third row shows that false and null mean the same as leaving the key out. The last one
    // is the array form, with the time limit in twelfth place, and has to give the same result as
    // the object that names just the limit.
    const Case cases[] = {
        {"{}", only_host_info_and_extensions()},
        {R"({"process":true,"module":true})", processes_and_modules},
        {R"({"process":true,"module":true,"driver":false,"memory":null})", processes_and_modules},
        {R"({"max_extension_run_time":600})", limited},
        {R"({"process":true,"module":true,"driver":true,"memory":true,"account":true,"artifact":true,)"
         R"("autostart":true,"application":true,"hook":true,"network":true,"events":false})",
         all_but_events},
        {"[null,null,null,null,null,null,null,null,null,null,null,600]", limited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(agent::jobs::survey_options_from_scan(scan_with(c.options)), c.expected);
    }
}

}  // namespace job_records_tests
