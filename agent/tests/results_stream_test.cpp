// The results stream over a finished survey: how parts are cut and named,
// the kind order, the file-reputation records, memory images, failures of
// lines and cursors, prune and clean-up, the manifest and the reader of the
// image upload addresses.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_types/db/client.hpp"
#include "agent_types/survey/results.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"

namespace results_stream_tests {

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsErr;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::ElementsAre;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
namespace results = agent_types::survey::results;
using results::ResultsPart;
using Kind = agent_types::survey::SurveyItemKind;

// The log target that the tests expect on the stream's own messages. Filtering captured records by
// it keeps messages of other components out of the counts.
constexpr std::string_view STREAM_TARGET = "agent_types::survey::results";
// The tests measure parts against this limit. A part is closed by the line that takes it past
// 1048576 bytes, so a part can be larger than this.
constexpr std::size_t MIB = 1048576;

// A template, so that the survey stream and the incremental one can share it. The stream is taken
// by reference and drained until next_part gives an empty optional, so the caller can still ask it
// for error() or memscan_position() afterwards.
template <class Stream>
std::vector<ResultsPart> walk_all(Stream& stream) {
    std::vector<ResultsPart> parts;
    while (auto part = stream.next_part()) parts.push_back(std::move(*part));
    return parts;
}

// Keeps the order of the walk, since the tests compare whole name lists and so check order,
// numbering and the absence of extra parts in one go.
std::vector<std::string> names_of(const std::vector<ResultsPart>& parts) {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
}

// The lines of a JSON-lines part; fails the test when the part does not end
// with "\n".
std::vector<std::string> lines_of(const ResultsPart& part) {
    std::vector<std::string> lines;
    // An EXPECT, because the ASSERT macros need a function that returns void. The loop below must
    // therefore also cope with a part that fails this check.
    EXPECT_TRUE(part.bytes.ends_with('\n')) << part.name;
    std::size_t start = 0;
    while (start < part.bytes.size()) {
        auto end = part.bytes.find('\n', start);
        // A last line without "\n" runs to the end of the bytes. Without this, end + 1 would wrap
        // from npos to 0 and the loop would start over for ever.
        if (end == std::string::npos) end = part.bytes.size();
        lines.push_back(part.bytes.substr(start, end - start));
        // Steps over the newline. For "a\nb\n" start goes 0, 2, 4 and the loop ends at the size,
        // so the final newline adds no empty line.
        start = end + 1;
    }
    return lines;
}

// A line that is not valid JSON makes parse throw, which GoogleTest reports as a failure of the
// running test.
std::vector<nlohmann::json> json_lines_of(const ResultsPart& part) {
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_of(part)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The result points into the given vector, so the vector must be kept in a variable and left
// unchanged while the pointer is in use. It is null when no part has that name, which callers
// check before they read through it.
const ResultsPart* find_part(const std::vector<ResultsPart>& parts, std::string_view name) {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// An application whose JSON line is exactly `length` bytes long.
survey::application::ApplicationItem app_of_length(std::size_t length) {
    survey::application::ApplicationItem a;
    a.name = "app";
    // The length of the line before padding. Each letter added to the version makes the line one
    // byte longer, as 'v' needs no JSON escape: with a base of 150, a wanted length of 400 takes
    // 250 letters.
    const auto base = a.write_json()->size();
    // Both sizes are unsigned, so without this check a length that is too small would wrap and ask
    // for a huge string. ADD_FAILURE does not stop the test; the unpadded item is returned.
    if (base > length) {
        ADD_FAILURE() << "an application line is at least " << base << " bytes";
        return a;
    }
    a.version = std::string(length - base, 'v');
    // Guards the padding itself: it is exact only while an unset version takes up as much room in
    // the line as an empty one.
    EXPECT_EQ(a.write_json()->size(), length);
    return a;
}

// Digests that tell the source item apart: its SHA-1 is `sha1`, its MD5 names
// the item.
survey::FileHashes digests(std::string sha1, std::string md5) {
    // The values are labels, not real digests. All that matters is that the SHA-256 and the size
    // follow from the MD5 text, so a file record can be traced back to the item it was made from.
    survey::FileHashes h;
    h.sha1 = std::move(sha1);
    h.md5 = std::move(md5);
    h.sha256 = "sha256-of-" + h.md5;
    h.ssdeep = "3::";
    // For example "module" gives 106 and "memscan-3" gives 109. Labels of equal length share a
    // size, so the size alone does not identify the item.
    h.size = 100 + h.md5.size();
    return h;
}

// Here bytes is the base64 text of the image, or nullopt for a finding without one. The hashes are
// replaced by labels made from the pid (pid 7 gets SHA-1 "m7" and MD5 "memscan-7"), so findings
// with different pids get separate file records. The name of an image part does not come from
// these labels but from the SHA-256 of the decoded bytes.
survey::memscan::SurveyMemScan memory_finding(std::uint32_t pid, std::optional<std::string> bytes) {
    auto m = dbtest::memscan_finding(pid, std::move(bytes));
    m.hashes = digests("m" + std::to_string(pid), "memscan-" + std::to_string(pid));
    return m;
}

// Joins the two sources a stream reads from: the lists in output, which tests fill directly, and
// the temp tables behind handle, which the add_ helpers fill. GoogleTest builds a new fixture for
// each test, so neither source carries over between tests.
class ResultsStream : public dbtest::StoreFixture {
protected:
    void SetUp() override {
        // The helpers and the stream both need these tables. A fatal failure in SetUp keeps the
        // test body from running, so a missing table shows up here and not as a confusing list of
        // parts.
        ASSERT_THAT(client::create_temp_tables(handle), IsOk());
        output.info.startTime = support::UtcTime::from_unix(1641232510, 250000000);
        output.info.surveyVersion = "0.1.0";
    }

    // Inserts the findings through one statement in the order given, and the lines and images are
    // later expected in that same order. The callback stops at the first insert that fails and
    // hands its error to stream_in.
    void add_findings(const std::vector<survey::memscan::SurveyMemScan>& findings) {
        auto r = client::stream_in(handle, survey::memscan::insert_temp_sql(), [&](agent_types::db::Statement& st) {
            for (const auto& f : findings)
                if (auto one = survey::memscan::insert_temp_memscan(f, st); !one) return one;
            // Spelled out with its type because both returns of the lambda must deduce to the same
            // one.
            return agent_types::db::StoreResult<void>{};
        });
        ASSERT_THAT(r, IsOk());
    }

    // Accounts reach the stream through user_temp and not through output, so this must run before
    // the walk gets to the account kind.
    void add_account(const std::string& name) {
        auto u = survey::user::UserItem::create();
        u.name = name;
        u.accountId = "acc-" + name;
        auto r = client::stream_in(handle, survey::user::insert_temp_sql(), [&](agent_types::db::Statement& st) {
            return survey::user::insert_temp_user(u, st);
        });
        ASSERT_THAT(r, IsOk());
    }

    void add_event(const std::string& user) {
        survey::event::EventItem e;
        e.eventType = survey::EventType::FailedLogin;
        e.userName = user;
        // The JSON is pasted into the SQL text between single quotes, so a user name holding a
        // single quote would end the literal early. The event must also be writable as JSON, as
        // the result is dereferenced unchecked.
        ASSERT_EQ(raw.exec("insert into event_temp (data) values ('" + *e.write_json() + "')"), "");
    }

    // Builds a new stream each time, so a test can change output, walk again and find the part
    // numbers starting at 0. The stream is gone on return; tests that need error() or set_kinds()
    // make their own.
    std::vector<ResultsPart> walk() {
        results::SurveyResults stream(output, handle);
        return walk_all(stream);
    }

    // A second way into the same database file, beside the handle. Tests use it to plant rows,
    // drop tables and count what is left without going through the code they check. It can use
    // path here because the base class is constructed before the members.
    dbtest::Raw raw{path};
    results::SurveyOutput output;
};

TEST_F(ResultsStream, NothingCollectedGivesNoPartsAndStaysEnded) {
    results::SurveyResults stream(output, handle);
    EXPECT_FALSE(stream.next_part().has_value());
    // Asking again after the end must give nothing again and not restart the walk. The temp tables
    // exist but hold no rows, which must not count as an error either.
    EXPECT_FALSE(stream.next_part().has_value());
    EXPECT_FALSE(stream.error().has_value());
}

// Line lengths in, line lengths per part out (all application-N).
struct CutCase {
    const char* what;
    std::vector<std::size_t> lines;
    std::vector<std::vector<std::size_t>> parts;
};

TEST_F(ResultsStream, PartsAreClosedByTheLineThatPassesOneMebibyte) {
    // The newline is not counted towards the limit. In the last case a first line of exactly
    // 1048576 bytes leaves its part open, the 400-byte line passes the limit and closes it, and
    // the next line starts application-1.
    const std::vector<CutCase> cases{
        {"exactly 1 MiB is one part", {MIB / 2, MIB / 2}, {{MIB / 2, MIB / 2}}},
        {"one byte over closes the part with that line", {MIB / 2, MIB / 2 + 1, 400}, {{MIB / 2, MIB / 2 + 1}, {400}}},
        {"a 3 MiB first line is a part of its own", {3 * MIB, 400, 500}, {{3 * MIB}, {400, 500}}},
        {"a 3 MiB later line travels with the lines before it", {400, 500, 3 * MIB, 600}, {{400, 500, 3 * MIB}, {600}}},
        {"the closing line being the last makes no empty part", {MIB + 1}, {{MIB + 1}}},
        {"three parts", {MIB, 400, MIB, 500, 600}, {{MIB, 400}, {MIB, 500}, {600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The list belongs to the fixture, so the lines of the case before would otherwise be
        // walked again.
        output.applications.clear();
        for (auto length : c.lines) output.applications.push_back(app_of_length(length));
        auto parts = walk();
        // Must be fatal, because the loop below indexes the expected parts with the same counter.
        // It also proves that applications add no file-reputation part.
        ASSERT_EQ(parts.size(), c.parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].name, "application-" + std::to_string(i));
            std::vector<std::size_t> lengths;
            for (const auto& line : lines_of(parts[i])) lengths.push_back(line.size());
            EXPECT_EQ(lengths, c.parts[i]) << parts[i].name;
        }
    }
}

TEST_F(ResultsStream, KindsGoInTheFixedOrderWithNumbersRestartingPerKind) {
    add_event("alice");
    add_account("bob");
    // The literal is split because E is a hex digit: written in one piece, "\x7fE" would be read
    // as a single escape that does not fit into a char.
    add_findings({memory_finding(7, support::base64_encode("\x7f" "ELF"))});
    output.applications.push_back(app_of_length(400));
    output.artifacts.resize(1);
    output.artifacts[0].hashes = digests("a1", "artifact");
    output.autostarts.resize(1);
    output.autostarts[0].hashes = digests("a2", "autostart");
    // Connections and extension results get no digests here and add nothing to the file records,
    // which is why the count at the end stays at eight.
    output.connections.resize(1);
    output.extension_results.resize(1);
    // Two process parts: the first line passes the limit.
    output.processes.resize(2);
    // This line alone passes the limit, so it closes process-0 and the second process opens
    // process-1. The module part that follows must be numbered 0 again.
    output.processes[0].process.commandLine = std::string(MIB + 10, 'c');
    output.processes[0].hashes = digests("a3", "process-0");
    output.processes[1].hashes = digests("a4", "process-1");
    output.modules.resize(1);
    output.modules[0].hashes = digests("a5", "module");
    output.drivers.resize(1);
    output.drivers[0].hashes = digests("a6", "driver");
    output.scripts.resize(1);
    // A script holds its digests as direct members and not in a hashes member as the other file
    // kinds do.
    output.scripts[0].sha1 = "a7";

    auto parts = walk();
    // The sources above were filled in another order, so this order can only come from the stream.
    // Image parts carry no number; their name is the SHA-256 of the decoded bytes.
    const std::vector<std::string> expected{"event-0",    "application-0", "artifact-0", "autostart-0",
                                            "connection-0", "extension-0", "process-0",  "process-1",
                                            "module-0",   "driver-0",      "account-0",  "memscan-0",
                                            "script-0",   "filerep-0",     multi_hasher::sha256_hex("\x7f" "ELF") + ".mem"};
    EXPECT_EQ(names_of(parts), expected);
    // The name check above does not stop the test, so this one protects the fixed indexes below.
    ASSERT_EQ(parts.size(), 15u);
    EXPECT_EQ(lines_of(parts[0]).size(), 1u);
    EXPECT_EQ(json_lines_of(parts[0])[0]["userName"], "alice");
    EXPECT_EQ(json_lines_of(parts[10])[0]["name"], "bob");
    EXPECT_EQ(json_lines_of(parts[7])[0]["md5"], "process-1");
    // One record per SHA-1: a1..a7 and the finding's.
    EXPECT_EQ(lines_of(parts[13]).size(), 8u);
}

TEST_F(ResultsStream, TempTableKindsAreNeverSkippedAndEmptyListsAre) {
    add_account("carol");
    add_findings({memory_finding(9, "")});
    output.scripts.resize(1);
    output.scripts[0].sha1 = "s1";
    // The kinds whose lists are empty leave no part behind, and neither does the event table,
    // which has no rows. Accounts and findings are found although output holds nothing about them.
    EXPECT_THAT(names_of(walk()),
                ElementsAre("account-0", "memscan-0", "script-0", "filerep-0", multi_hasher::sha256_hex("") + ".mem"));
}

// Which kinds carry the same file; the record's label and whose MD5 it keeps.
struct PrecedenceCase {
    std::vector<Kind> sources;
    std::string type;
    std::string md5;
};

TEST_F(ResultsStream, FileRepKeepsTheItemOfTheLaterKindForOneSha1) {
    // Together the cases fix one chain in which the later kind wins: artifact, autostart, process,
    // module, driver, memscan, script. The label is "file" for the first five, while the last two
    // give their own.
    const std::vector<PrecedenceCase> cases{
        {{Kind::Artifact, Kind::Process, Kind::Module}, "file", "module"},
        {{Kind::Artifact, Kind::AutoStart}, "file", "autostart"},
        {{Kind::AutoStart, Kind::Process}, "file", "process"},
        {{Kind::Module, Kind::Driver}, "file", "driver"},
        {{Kind::Driver, Kind::Memscan}, "memscan", "memscan-3"},
        {{Kind::Process, Kind::Memscan, Kind::Script}, "script", "script"},
        {{Kind::Artifact}, "file", "artifact"},
    };
    // Shared by all sources of a case, so that they compete for a single record.
    const std::string sha1 = "5ba93c9db0cff93f52b521d7420e43f6eda2784f";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.md5));
        output = {};
        // Resetting output does not touch the database. A finding left from an earlier case would
        // win over the artifact of the last case and turn its label into "memscan".
        ASSERT_EQ(raw.exec("delete from memscan_temp"), "");
        for (Kind k : c.sources) {
            switch (k) {
                case Kind::Artifact: output.artifacts.emplace_back().hashes = digests(sha1, "artifact"); break;
                case Kind::AutoStart: output.autostarts.emplace_back().hashes = digests(sha1, "autostart"); break;
                case Kind::Process: output.processes.emplace_back().hashes = digests(sha1, "process"); break;
                case Kind::Module: output.modules.emplace_back().hashes = digests(sha1, "module"); break;
                case Kind::Driver: output.drivers.emplace_back().hashes = digests(sha1, "driver"); break;
                case Kind::Memscan: {
                    auto f = memory_finding(3, "");
                    // Replaces the SHA-1 "m3", which would give the finding a record of its own
                    // instead of letting it compete.
                    f.hashes = digests(sha1, "memscan-3");
                    add_findings({f});
                    break;
                }
                // Stands for the script kind. A further kind in the case table needs its own
                // branch, or it would be added as a script.
                default: {
                    auto& s = output.scripts.emplace_back();
                    s.sha1 = sha1;
                    s.md5 = "script";
                    s.content = "sleep 30";
                    s.size = 8;
                    break;
                }
            }
        }
        auto parts = walk();
        const auto* reps = find_part(parts, "filerep-0");
        // Fatal because the pointer is read on the next line.
        ASSERT_NE(reps, nullptr);
        auto lines = json_lines_of(*reps);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["type"], c.type);
        EXPECT_EQ(lines[0]["md5"], c.md5);
        EXPECT_EQ(lines[0]["sha1"], sha1);
        // A script's record leaves size and SHA-256 null, even though the script item above was
        // given a size of 8.
        if (c.type == "script") {
            EXPECT_TRUE(lines[0]["size"].is_null());
            EXPECT_TRUE(lines[0]["sha256"].is_null());
        } else {
            EXPECT_EQ(lines[0]["size"], 100 + c.md5.size());
            EXPECT_EQ(lines[0]["sha256"], "sha256-of-" + c.md5);
        }
    }
}

TEST_F(ResultsStream, FileRepTakesTheLaterItemOfAKindAndGoesOutByAscendingSha1) {
    output.processes.resize(4);
    // The SHA-1 "cc" occurs twice in the process list, at index 0 and 2, and the later item must
    // supply the record. Five items thus give four records.
    output.processes[0].hashes = digests("cc", "first-cc");
    output.processes[1].hashes = digests("aa", "aa");
    output.processes[2].hashes = digests("cc", "second-cc");
    output.processes[3].hashes = digests("bb", "bb");
    output.artifacts.resize(1);
    output.artifacts[0].hashes = digests("ab", "ab");
    auto parts = walk();
    const auto* reps = find_part(parts, "filerep-0");
    ASSERT_NE(reps, nullptr);
    std::vector<std::string> seen;
    for (const auto& line : json_lines_of(*reps)) seen.push_back(line["sha1"].get<std::string>() + ":" + line["md5"].get<std::string>());
    // The artifact's "ab" lands between the processes "aa" and "bb", which shows one sort over all
    // kinds and not one run per kind.
    EXPECT_THAT(seen, ElementsAre("aa:aa", "ab:ab", "bb:bb", "cc:second-cc"));
}

TEST_F(ResultsStream, FileRepRecordsBeyondOneMebibyteContinueInTheNextPart) {
    // Each record carries its source's long ssdeep text.
    for (int i = 0; i < 6; ++i) {
        auto& p = output.processes.emplace_back();
        p.hashes = digests("sha" + std::to_string(i), "p" + std::to_string(i));
        // 262144 bytes per record before the other fields. Three records stay below the limit and
        // the fourth passes it, so filerep-0 closes after four and filerep-1 takes the remaining
        // two.
        p.hashes.ssdeep = std::string(MIB / 4, 's');
    }
    auto parts = walk();
    std::vector<std::string> reps;
    std::size_t records = 0;
    // Selects by prefix because the process parts are in the same list, and their number is of no
    // interest here.
    for (const auto& p : parts)
        if (p.name.starts_with("filerep-")) {
            reps.push_back(p.name);
            records += lines_of(p).size();
        }
    EXPECT_THAT(reps, ElementsAre("filerep-0", "filerep-1"));
    EXPECT_EQ(records, 6u);
}

TEST_F(ResultsStream, MemoryImagesFollowTheirLinesWithoutBytesInTheLines) {
    // The length is passed because the literal holds zero bytes, at which a plain conversion to
    // string would stop. With the filler the image has 5009 bytes, so the test also shows that
    // zeros survive the way through base64 and the database.
    const std::string image = std::string("\x7f" "ELF\x02\x01\x01\0\0", 9) + std::string(5000, '\x90');
    // All five findings keep their line in memscan-0, but pid 13 has no bytes and pid 14 has text
    // that is not base64, so these two yield a warning in place of an image part.
    add_findings({memory_finding(11, support::base64_encode(image)), memory_finding(12, ""),
                  memory_finding(13, std::nullopt), memory_finding(14, "%%not base64%%"),
                  memory_finding(15, support::base64_encode("second"))});
    // Must be in place before the walk, as the warnings are logged while the images are read.
    CaptureLog log;
    auto parts = walk();
    EXPECT_THAT(names_of(parts), ElementsAre("memscan-0", "filerep-0", multi_hasher::sha256_hex(image) + ".mem",
                                             multi_hasher::sha256_hex("") + ".mem",
                                             multi_hasher::sha256_hex("second") + ".mem"));
    ASSERT_EQ(parts.size(), 5u);
    auto lines = json_lines_of(parts[0]);
    ASSERT_EQ(lines.size(), 5u);
    // The image travels as a part of its own, so the line must lack the member altogether and not
    // merely hold null.
    for (const auto& line : lines) EXPECT_FALSE(line.contains("bytes")) << line.dump();
    EXPECT_EQ(lines[0]["pid"], 11);
    EXPECT_EQ(parts[2].bytes, image);
    EXPECT_EQ(parts[3].bytes, "");
    EXPECT_EQ(parts[4].bytes, "second");
    std::vector<std::string> skipped;
    for (const auto& r : log.records())
        if (r.level == Level::Warn && r.target == STREAM_TARGET) skipped.push_back(r.message);
    // Fixes the number of warnings at two; the checks below then tell which findings they name.
    EXPECT_THAT(skipped, ElementsAre(testing::StartsWith("Skipping memory image: "),
                                     testing::StartsWith("Skipping memory image: ")));
    EXPECT_THAT(skipped, testing::Contains(testing::HasSubstr("pid 13")));
    EXPECT_THAT(skipped, testing::Contains(testing::HasSubstr("pid 14")));
    // The temp rows still hold the images for the merge.
    EXPECT_EQ(raw.one("select count(*) from memscan_temp where json_extract(data, '$.bytes') is not null"), "4");
}

TEST_F(ResultsStream, ALineThatCannotBeWrittenIsSkippedAndItsKindGoesOn) {
    output.processes.resize(3);
    output.processes[0].process.path = "/usr/bin/first";
    output.processes[0].hashes = digests("p0", "p0");
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so this item cannot become a JSON
    // line. It sits between two good ones to show that the kind carries on after it.
    output.processes[1].process.path = std::string("/tmp/\xff\xfe");
    output.processes[1].hashes = digests("p1", "p1");
    output.processes[2].process.path = "/usr/bin/third";
    output.processes[2].hashes = digests("p2", "p2");
    output.modules.resize(1);
    output.modules[0].entry.path = std::string("/lib/\xff.so");
    output.modules[0].hashes = digests("m0", "m0");
    CaptureLog log;
    auto parts = walk();
    // The only module is skipped, so there is no line to open a module part with, and no empty
    // module-0 may appear.
    EXPECT_THAT(names_of(parts), ElementsAre("process-0", "filerep-0"));
    ASSERT_EQ(parts.size(), 2u);
    auto lines = json_lines_of(parts[0]);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["path"], "/usr/bin/first");
    EXPECT_EQ(lines[1]["path"], "/usr/bin/third");
    EXPECT_TRUE(log.contains(Level::Warn, "Skipping process item: path contains invalid UTF-8 characters"));
    EXPECT_TRUE(log.contains(Level::Warn, "Skipping module item: path contains invalid UTF-8 characters"));
    for (const auto& r : log.records())
        if (r.message.starts_with("Skipping")) {
            EXPECT_EQ(r.target, STREAM_TARGET);
        }
}

TEST_F(ResultsStream, SetKindsRefusesOrdersThatWouldLoseFileRecords) {
    // File records are gathered while the source kinds are walked, so a source placed after
    // FileRep would come too late for them. A repeated kind is refused as well.
    const std::vector<std::pair<const char*, std::vector<Kind>>> refused{
        {"filerep first", {Kind::FileRep, Kind::Process}},
        {"script after filerep", {Kind::Process, Kind::FileRep, Kind::Script}},
        {"memscan after filerep", {Kind::FileRep, Kind::Memscan}},
        {"a kind twice", {Kind::Process, Kind::Process, Kind::FileRep}},
    };
    for (const auto& [what, kinds] : refused) {
        // A new stream for each list, so that a refused call cannot influence the next case.
        results::SurveyResults stream(output, handle);
        EXPECT_THAT(stream.set_kinds(kinds), IsErr()) << what;
    }
    results::SurveyResults stream(output, handle);
    // Account may follow FileRep because accounts supply no file records. The second call shows
    // that the order can be set again while no part has been taken, and that a list without
    // FileRep is accepted.
    EXPECT_THAT(stream.set_kinds({Kind::Event, Kind::FileRep, Kind::Account}), IsOk());
    EXPECT_THAT(stream.set_kinds({Kind::Account}), IsOk());
}

TEST_F(ResultsStream, SetKindsEndsTheWalkAtTheEndOfTheListAndOnlyBeforeTheFirstPart) {
    add_findings({memory_finding(21, support::base64_encode("img"))});
    output.processes.resize(1);
    output.processes[0].hashes = digests("p", "p");
    output.applications.push_back(app_of_length(400));
    results::SurveyResults stream(output, handle);
    std::vector<Kind> no_images = results::default_kind_order();
    // Relies on the memory images being the last kind of the default order. If another kind were
    // put at the end, this would remove that one and the image part would show up in the names
    // below.
    no_images.pop_back();
    ASSERT_THAT(stream.set_kinds(no_images), IsOk());
    auto first = stream.next_part();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "application-0");
    // Once a part is out the order is fixed. The refused call must also leave the earlier list in
    // force: the rest of the walk ends with filerep-0 and brings no image.
    EXPECT_THAT(stream.set_kinds(results::default_kind_order()),
                IsErrWith(testing::HasSubstr("first part")));
    EXPECT_THAT(names_of(walk_all(stream)), ElementsAre("process-0", "memscan-0", "filerep-0"));

    results::SurveyResults reordered(output, handle);
    // Images can come before all else and without the Memscan kind, since they are read from the
    // table itself. No file record part appears, as FileRep is not in the list.
    ASSERT_THAT(reordered.set_kinds({Kind::MemscanBinary, Kind::Process, Kind::Application}), IsOk());
    EXPECT_THAT(names_of(walk_all(reordered)),
                ElementsAre(multi_hasher::sha256_hex("img") + ".mem", "process-0", "application-0"));
}

TEST_F(ResultsStream, ErrorGivesTheFirstCursorFailureAndTheWalkGoesOn) {
    add_event("dave");
    add_account("erin");
    add_findings({memory_finding(31, support::base64_encode("x"))});
    output.processes.resize(1);
    output.processes[0].hashes = digests("p", "p");
    results::SurveyResults stream(output, handle);
    auto first = stream.next_part();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "event-0");
    EXPECT_FALSE(stream.error().has_value());
    // Dropped after the first part, so the failure comes in mid-walk, when the stream reaches the
    // accounts and then the findings.
    ASSERT_EQ(raw.exec("drop table user_temp"), "");
    ASSERT_EQ(raw.exec("drop table memscan_temp"), "");
    CaptureLog log;
    // The broken kinds give no part, yet the kinds around them do. The file record of the process
    // still goes out after both failures.
    EXPECT_THAT(names_of(walk_all(stream)), ElementsAre("process-0", "filerep-0"));
    ASSERT_TRUE(stream.error().has_value());
    // The findings fail later than the accounts, as the log shows, but error() must keep the first
    // failure and not replace it.
    EXPECT_EQ(stream.error()->display(), "no such table: user_temp");
    EXPECT_TRUE(log.contains(Level::Warn, "Cannot fetch next memscan: no such table: memscan_temp"));
}

TEST_F(ResultsStream, AWalkWithoutFailuresHasNoError) {
    add_account("frank");
    results::SurveyResults stream(output, handle);
    // The event and memscan tables are empty here. Reaching the end of a cursor without rows is a
    // normal end and must leave error() unset.
    EXPECT_THAT(names_of(walk_all(stream)), ElementsAre("account-0"));
    EXPECT_FALSE(stream.error().has_value());
}

TEST(ResultsStreamPrune, PrunesEventsUsersThenMemoryFindingsAndStopsAtTheFirstError) {
    TempDir dir;
    // Opened with tracing instead of the fixture's store, because the test reads the order of the
    // deletes from the SQL statements that were run.
    auto db = agent::db::open_database(dbtest::traced_options(dir / "data.db"));
    ASSERT_THAT(db, IsOk());
    auto handle = db->handle();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    results::SurveyOutput output;
    results::SurveyResults stream(output, handle);

    auto deletes = [] {
        std::vector<std::string> tables;
        // The prefix is 12 characters long, so the table name starts at index 12 and ends before
        // the next space: in "DELETE FROM user_temp WHERE" the space is at 21, which gives 9
        // characters. Taking the trace also empties it, so each call reports only what ran since
        // the last one.
        for (const auto& s : dbtest::take_traced())
            if (s.starts_with("DELETE FROM ")) tables.push_back(s.substr(12, s.find(' ', 12) - 12));
        return tables;
    };
    (void)dbtest::take_traced();
    {
        CaptureLog log;
        ASSERT_THAT(stream.prune(), IsOk());
        EXPECT_THAT(deletes(), ElementsAre("event_temp", "user_temp", "memscan_temp"));
        auto records = log.records();
        // Fatal because the first record is read below. The debug message must come first, before
        // anything the deletes may log.
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records[0].level, Level::Debug);
        EXPECT_EQ(records[0].target, STREAM_TARGET);
        EXPECT_EQ(records[0].message, "Pruning temporary data");
    }
    dbtest::Raw raw(dir / "data.db");
    ASSERT_EQ(raw.exec("drop table user_temp"), "");
    EXPECT_THAT(stream.prune(), IsErrWith(testing::StrEq("no such table: user_temp")));
    // The events were deleted before the failure. The statement for users cannot be prepared
    // without its table and so leaves no trace, and the findings are not reached.
    EXPECT_THAT(deletes(), ElementsAre("event_temp"));
}

TEST_F(ResultsStream, PruneDropsRowsThePermanentTablesKnow) {
    auto known = memory_finding(41, "");
    add_findings({known, memory_finding(42, "")});
    // The permanent row gets its three columns straight from the temp row, so they match exactly.
    // The finding with pid 42 differs in pid and SHA-256 and must stay.
    ASSERT_EQ(raw.exec("insert into memscan (sha256, starttime, pid) select sha256, starttime, pid from memscan_temp "
                       "where pid = 41"),
              "");
    results::SurveyResults stream(output, handle);
    ASSERT_THAT(stream.prune(), IsOk());
    EXPECT_EQ(raw.rows("select pid from memscan_temp"), std::vector<std::string>{"42"});
}

TEST(ResultsStreamCleanUp, RemoveTempTablesDropsThemOrLogsWhy) {
    TempDir dir;
    auto options = dbtest::options_for(dir / "data.db");
    // With one connection in the pool, holding it is enough to make a further request fail, and
    // the short timeout keeps the two failing calls below to about 200 ms each.
    options.pool.max_size = 1;
    options.pool.connection_timeout = std::chrono::milliseconds(200);
    auto db = agent::db::open_database(std::move(options));
    ASSERT_THAT(db, IsOk());
    auto handle = db->handle();
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    results::SurveyOutput output;
    results::SurveyResults stream(output, handle);
    {
        // The only connection is taken, so the drop cannot get one.
        auto held = handle.connection();
        ASSERT_THAT(held, IsOk());
        CaptureLog log;
        // Neither the member nor the free function reports a result, so the log is the only place
        // where the failure can be seen. Both must write the same message.
        stream.remove_temp_tables();
        results::remove_temp_tables(handle);
        std::vector<std::string> errors;
        for (const auto& r : log.records())
            if (r.level == Level::Error && r.target == STREAM_TARGET) errors.push_back(r.message);
        EXPECT_THAT(errors, ElementsAre("Unable to remove temporary tables: timed out waiting for connection",
                                        "Unable to remove temporary tables: timed out waiting for connection"));
    }
    dbtest::Raw raw(dir / "data.db");
    // An underscore matches any character in LIKE, so it is escaped to find names that really end
    // in "_temp". The three tables must have survived the failed attempts.
    EXPECT_EQ(raw.one("select count(*) from sqlite_master where name like '%\\_temp' escape '\\'"), "3");
    CaptureLog log;
    // The held connection went back to the pool at the end of the block above, so the same call on
    // the same stream now succeeds.
    stream.remove_temp_tables();
    EXPECT_EQ(raw.one("select count(*) from sqlite_master where name like '%\\_temp' escape '\\'"), "0");
    for (const auto& r : log.records()) EXPECT_NE(r.level, Level::Error) << r.message;
}

TEST_F(ResultsStream, IncrementalMemoryLinesStartWhereTheJobSaysAndImagesFromTheFirstRow) {
    for (int id = 1; id <= 3; ++id) {
        auto f = memory_finding(static_cast<std::uint32_t>(50 + id), support::base64_encode("image" + std::to_string(id)));
        // The ids are set by hand because the stream's position is compared with them. This stream
        // takes its findings from rts_memscan; memscan_temp stays empty in this test.
        ASSERT_EQ(raw.exec("insert into rts_memscan (id, data) values (" + std::to_string(id) + ", '" +
                           f.to_value().dump() + "')"),
                  "");
    }
    {
        results::IncrementalScanResults stream(output, handle);
        EXPECT_EQ(stream.memscan_position(), 0);
        // The start is the id of the last row already handled: 1 means that the lines begin with
        // row 2, so pids 52 and 53 appear and 51 does not. The images ignore it and cover all
        // three rows.
        stream.set_memscan_start(1);
        EXPECT_EQ(stream.memscan_position(), 1);
        auto parts = walk_all(stream);
        EXPECT_THAT(names_of(parts),
                    ElementsAre("memscan-0", "filerep-0", multi_hasher::sha256_hex("image1") + ".mem",
                                multi_hasher::sha256_hex("image2") + ".mem", multi_hasher::sha256_hex("image3") + ".mem"));
        ASSERT_FALSE(parts.empty());
        std::vector<int> pids;
        for (const auto& line : json_lines_of(parts[0])) pids.push_back(line["pid"].get<int>());
        EXPECT_THAT(pids, ElementsAre(52, 53));
        // After the walk the position is the id of the last row read, so a later stream given this
        // value continues behind it.
        EXPECT_EQ(stream.memscan_position(), 3);
        EXPECT_FALSE(stream.error().has_value());
    }
    {
        // Without a start set, a new stream begins at 0 and reads all three rows; the position of
        // the stream before is not remembered.
        results::IncrementalScanResults stream(output, handle);
        ASSERT_THAT(stream.set_kinds({Kind::Memscan}), IsOk());
        auto parts = walk_all(stream);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(lines_of(parts[0]).size(), 3u);
        EXPECT_EQ(stream.memscan_position(), 3);
    }
    {
        results::IncrementalScanResults stream(output, handle);
        stream.set_memscan_start(3);
        ASSERT_THAT(stream.set_kinds({Kind::Memscan}), IsOk());
        EXPECT_TRUE(walk_all(stream).empty());
        // With no rows behind the start there is no part, and the position must stay at 3. Falling
        // back to 0 would make the next walk send the old lines again.
        EXPECT_EQ(stream.memscan_position(), 3);
    }
}

TEST(ResultsManifest, SurveyInfoThenHostInfoInDeclaredOrder) {
    results::SurveyOutput output;
    output.info.startTime = support::UtcTime::from_unix(1641232510, 250000000);
    output.info.surveyVersion = "0.1.0";
    output.host.hostname = "web-1";
    output.host.architecture = "64-bit";
    auto manifest = results::manifest_to_value(output);
    // The file list is added by the caller and not by manifest_to_value. An ordered_json object
    // keeps the order of insertion, so it comes out last.
    manifest["files"] = nlohmann::ordered_json::array({"process-0.ndjson.gz"});
    // Compares the text and not the parsed value, so the order of members counts too. Unset fields
    // must be written as null and not left out.
    EXPECT_EQ(manifest.dump(),
              R"({"surveyInfo":{"authenticator":null,"startTime":"2022-01-03T17:55:10.250Z","endTime":null,)"
              R"("scanId":null,"surveyVersion":"0.1.0","filesCreated":null,"filesUploaded":null},)"
              R"("hostInfo":{"hostname":"web-1","osVersion":null,"domain":null,"architecture":"64-bit",)"
              R"("cpe23Uri":null,"ip":null,"agentId":null},"files":["process-0.ndjson.gz"]})");

    output.info.authenticator = "auth";
    // Sixty seconds after the start and on a full second, so it is written without a fraction,
    // while the start keeps its ".250".
    output.info.endTime = support::UtcTime::from_unix(1641232570);
    output.info.scanId = "scan-9";
    output.info.filesCreated = 4;
    output.info.filesUploaded = 3;
    EXPECT_EQ(results::manifest_to_value(output)["surveyInfo"].dump(),
              R"({"authenticator":"auth","startTime":"2022-01-03T17:55:10.250Z","endTime":"2022-01-03T17:56:10Z",)"
              R"("scanId":"scan-9","surveyVersion":"0.1.0","filesCreated":4,"filesUploaded":3})");
}

struct UploadListCase {
    const char* body;
    // The members are given in the order SHA-256, MD5, URL, which is also the order of the array
    // form of an entry.
    std::vector<results::MemscansForUpload> entries;
    const char* error;  // nullptr: succeeds
};

TEST(ResultsUploadList, ReadsTheUrlsMemberOfTheReply) {
    using E = results::MemscansForUpload;
    // An entry may be an object or an array of exactly three values. In an object, unknown members
    // are ignored and missing or null ones stay unset, but a member given twice is refused. The
    // urls member itself must occur once and be an array.
    const std::vector<UploadListCase> cases{
        {R"({"urls":[]})", {}, nullptr},
        {R"({"other":1,"urls":[{"url":"https://s/1","md5":"m","sha256":"s","extra":[1]}]})", {E{"s", "m", "https://s/1"}}, nullptr},
        {R"({"urls":[{"url":"u","extra":{}}]})", {E{std::nullopt, std::nullopt, "u"}}, nullptr},
        {R"({"urls":[["s","m","u"],{"sha256":null}]})", {E{"s", "m", "u"}, E{}}, nullptr},
        {R"({"urls":[{"md5":"a"},{"md5":"b"}]})", {E{std::nullopt, "a", std::nullopt}, E{std::nullopt, "b", std::nullopt}}, nullptr},
        {R"({})", {}, "missing field `urls`"},
        {R"({"urls":[],"urls":[]})", {}, "duplicate field `urls`"},
        {R"({"urls":{"url":"u"}})", {}, "invalid type: map, expected a sequence"},
        {R"({"urls":null})", {}, "invalid type: null, expected a sequence"},
        {R"({"urls":[["s","m"]]})", {}, "invalid length 2, expected struct MemscansForUpload with 3 elements"},
        {R"({"urls":[["s","m","u","x"]]})", {}, "invalid length 4, expected struct MemscansForUpload with 3 elements"},
        {R"({"urls":[{"url":"u","url":"v"}]})", {}, "duplicate field `url`"},
        {R"({"urls":[{"url":5}]})", {}, "invalid type: integer `5`, expected a string"},
        {R"({"urls":["u"]})", {}, "invalid type: string \"u\", expected struct MemscansForUpload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = results::parse_memscans_for_upload(c.body);
        if (c.error == nullptr) {
            ASSERT_THAT(parsed, IsOk());
            EXPECT_EQ(*parsed, c.entries);
        } else {
            // The whole message is compared, so a change in the wording of the parser's errors
            // breaks these cases.
            EXPECT_THAT(parsed, IsErrWith(testing::StrEq(c.error)));
        }
    }
    // For these bodies just the failure is fixed and not its text: a top-level value that is no
    // object, and JSON that ends too early.
    EXPECT_THAT(results::parse_memscans_for_upload("[1]"), IsErr());
    EXPECT_THAT(results::parse_memscans_for_upload("{\"urls\":"), IsErr());
    EXPECT_THAT(results::parse_memscans_for_upload(""), IsErr());
}

}  // namespace results_stream_tests
