// Extension runs: golden cases under tests/data/extension_runs, run through
// prepare_extension + run_extension, and the runs that golden files cannot
// hold (large output, threads, stops through the extension thread).
//
// A case is <name>.lua; its first line is a comment of settings, words of the
// form key=value:
//   level=off|error|warn|info|debug|trace   log level of the capturing sink (info)
//   body=plain|base64|base64wrapped|empty|absent   how the file becomes the body (plain)
//   id=<text>                               the definition's id (absent)
//   globals=<json>, args=<json>             the definition's globals and args (absent)
//   channel=none|open|closed                the message sender (none)
//   stop_ms=<n>                             stop requested after n ms
//   memory_cap=<bytes>                      the state's memory cap
//   host_root=tree                          the host root's prefix is the fixture tree
//   search_path=<dirs>                      the host root's search path ("$ROOT" is the tree)
//   output_limit=<bytes>                    the most a child may print per stream
//   yara_timeout_ms=<n>                     the YARA scan time-out
// A case may have a fixture tree, <name>.tree, built in a fresh temporary
// directory before the run; its root is added to the globals as "root" and
// written "$ROOT" in every captured output. One entry per line, paths
// relative to the root, "\xNN" and "\n" escapes allowed in paths:
//   dir <path> [<mtime>]
//   file <path> <size> [<mtime>]      size bytes of "x"
//   text <path> <content to the end of the line>
//   link <path> <target>
//   fifo <path>
//   exec <path> <content to the end of the line, "\n" escapes resolved>   mode 0755
// with <mtime> as Unix seconds and an optional fraction ("1622548805.25").
// Times are set once everything exists, deepest paths first.
// Expected: <name>.json (the result line), <name>.stdout (what went to fd 1;
// empty when absent), <name>.log ("LEVEL target message" per record; none
// when absent), <name>.additions (one line per survey item the run added:
// "artifact " or "autostart " and the item's JSON line; none when absent).
// The clock reads 2022-01-03T17:55:10Z plus 1 ms per read.
// ZORV_BLESS=1 rewrites the expected files from the runs (review the diff).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <variant>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/extensions/extension_run.hpp"
#include "agent/extensions/load.hpp"
#include "agent/survey/extension_thread.hpp"
#include "support/base64.hpp"
#include "support/signals.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/stdout_capture.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using agent::extensions::ExtensionContext;
using agent::extensions::ExtensionDefinition;
using agent::extensions::ExtensionMessage;
using agent::extensions::ExtensionResult;
using support::testing::CaptureLog;
using support::testing::IsErr;
using support::testing::IsOkAnd;
using ::testing::StartsWith;
using support::testing::StdoutCapture;
using support::testing::StdoutRedirect;

// Drives Lua extension scripts through prepare_extension and run_extension and checks what comes
// out, mostly by comparing with files on disk. For each golden case the script's first line is
// parsed into settings, run_case builds the definition, limits, optional file tree and channel
// from them, and the run happens under a captured log, a fixed clock and a redirected fd 1. The
// outcome is reduced to four texts, which are either compared with the case's sibling files or
// written over them. The tests after that build their scripts inline and check limits, finalizers,
// broken output, threads, stopping and JSON file reading directly.
const fs::path RUN_CASES = fs::path(ZORV_TEST_DATA_DIR) / "extension_runs";
constexpr std::int64_t RUN_CLOCK_START = 1641232510;  // 2022-01-03T17:55:10Z

// Splits the first line at single spaces, so a value cannot hold a space and JSON settings must be
// written without any. Words with no "=" are skipped, which leaves room for plain remarks. Only
// the first "=" separates, so "args={"q":"a=b"}" keeps its second one. A repeated key takes its
// last value, and a script whose first line is no comment runs with the defaults.
std::map<std::string, std::string> case_settings(const std::string& script) {
    std::map<std::string, std::string> settings;
    const std::string first = script.substr(0, script.find('\n'));
    if (!first.starts_with("--")) return settings;
    std::size_t at = 2;
    while (at < first.size()) {
        // With no further space find gives npos, and min turns that into the line's end, so the
        // last word is still taken and the loop then stops.
        const std::size_t end = std::min(first.find(' ', at), first.size());
        const std::string word = first.substr(at, end - at);
        if (const auto eq = word.find('='); eq != std::string::npos) settings[word.substr(0, eq)] = word.substr(eq + 1);
        at = end + 1;
    }
    return settings;
}

// No value stands for "off". A misspelt level makes at() throw std::out_of_range, so the case
// fails instead of running at some default level.
std::optional<support::log::Level> level_named(const std::string& name) {
    using support::log::Level;
    if (name == "off") return std::nullopt;
    const std::map<std::string, Level> levels = {{"error", Level::Error}, {"warn", Level::Warn},
                                                 {"info", Level::Info},   {"debug", Level::Debug},
                                                 {"trace", Level::Trace}};
    return levels.at(name);
}

// Indexes by the enum's numeric value, with Error expected at 1 and Trace at 5; the empty slot 0
// fills the gap. Renumbering the enum would change each .log file or read past the table.
std::string level_text(support::log::Level level) {
    static const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    return names[static_cast<int>(level)];
}

// Handles the forms that yield a body; "absent" is dealt with in run_case, which leaves the
// definition's body unset. An unknown form falls through to the plain script.
std::string case_body(const std::string& script, const std::string& form) {
    if (form == "base64") return support::base64_encode(script);
    if (form == "base64wrapped") {
        const std::string encoded = support::base64_encode(script);
        std::string wrapped;
        // Each piece gets a newline, the last one too: 100 encoded characters become 76, a
        // newline, 24 and a newline.
        for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
        return wrapped;
    }
    if (form == "empty") return "";
    return script;
}

// The four texts of one run, each matching one expected file of the case, with the fixture root
// already replaced by "$ROOT".
struct CaseOutcome {
    std::string json, stdout_text, log, additions;
};

// A path of a .tree line with its escapes resolved.
std::string tree_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bounds checks leave a cut-off escape at the end of the text as it stands, and a
        // backslash before other characters is also kept. The "x" form needs two characters after
        // it: "a\x20b" gives "a b". That is the way to put a space in a path, since build_tree
        // splits lines at whitespace. Digits that are not hex make stoi throw.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Turns decimal seconds into seconds and nanoseconds without floating point.
timespec tree_time(const std::string& text) {
    const auto dot = text.find('.');
    timespec t{};
    t.tv_sec = std::stoll(text.substr(0, dot));
    if (dot != std::string::npos) {
        std::string fraction = text.substr(dot + 1);
        // Padding on the right to nine digits makes the fraction a count of nanoseconds: ".25"
        // becomes "250000000", and digits past the ninth are dropped.
        fraction.resize(9, '0');
        t.tv_nsec = std::stol(fraction);
    }
    return t;
}

// Builds the fixture of a .tree file under `root`; throws on a bad line.
void build_tree(const fs::path& description, const fs::path& root) {
    std::istringstream lines(support::testing::slurp(description));
    // Times are collected here and set after the loop, because creating an entry updates the mtime
    // of the directory that holds it and would undo a time set earlier.
    std::vector<std::pair<std::string, timespec>> times;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.starts_with("#")) continue;
        std::istringstream words(line);
        std::string kind, path_text;
        words >> kind >> path_text;
        const fs::path path = root / tree_path(path_text);
        std::string a, b;
        if (kind == "dir") {
            fs::create_directories(path);
            if (words >> a) times.emplace_back(path.native(), tree_time(a));
        } else if (kind == "file") {
            words >> a;
            // Parents are created on demand, so a tree needs "dir" lines only for empty
            // directories or for ones that carry a time.
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << std::string(std::stoull(a), 'x');
            if (words >> b) times.emplace_back(path.native(), tree_time(b));
        } else if (kind == "text") {
            std::string content;
            std::getline(words, content);
            fs::create_directories(path.parent_path());
            // getline starts right after the path, so the content still has its separating space.
            // substr(1) drops just that one, keeping further leading spaces. The empty check
            // matters because substr(1) on an empty string throws; such a line makes an empty
            // file.
            std::ofstream(path, std::ios::binary) << (content.empty() ? content : content.substr(1));
        } else if (kind == "link") {
            words >> a;
            fs::create_directories(path.parent_path());
            // The target has its escapes resolved but is not joined to the root, so a relative
            // target counts from the link's own directory. The target need not exist, which allows
            // dangling links.
            fs::create_symlink(tree_path(a), path);
        } else if (kind == "exec") {
            std::string content;
            std::getline(words, content);
            fs::create_directories(path.parent_path());
            // Unlike "text", the content goes through tree_path, so one line can hold a script
            // with several lines, such as a "#!" line followed by commands. The temporary stream
            // closes the file at the end of the statement, so it is not still open for writing
            // when something executes it.
            std::ofstream(path, std::ios::binary) << tree_path(content.empty() ? content : content.substr(1));
            // Set explicitly, since a newly created file has no execute bits and the umask would
            // affect the rest.
            fs::permissions(path, fs::perms(0755));
        } else if (kind == "fifo") {
            fs::create_directories(path.parent_path());
            if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path.native());
        } else {
            throw std::runtime_error("bad .tree line: " + line);
        }
    }
    // A child's path is longer than its parent's, so sorting by length, longest first, puts each
    // entry before the directories above it.
    std::sort(times.begin(), times.end(), [](auto& x, auto& y) { return x.first.size() > y.first.size(); });
    for (const auto& [path, time] : times) {
        const timespec both[2] = {time, time};
        // Access and modification time get the same value. The flag makes the call act on the
        // entry itself and not on what a link points to.
        if (::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat " + path);
    }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern matches at every position, so without this return the loop would not end.
    if (from.empty()) return;
    // The search goes on after the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Runs one case from script to captured texts. Guards and limits are set up before the run, a stop
// thread is joined after it, and only then are the results read. Malformed settings, such as bad
// JSON or a non-number, throw and fail the test.
CaseOutcome run_case(const fs::path& lua) {
    const std::string script = support::testing::slurp(lua);
    auto settings = case_settings(script);
    auto setting = [&](const char* key, const char* fallback) {
        const auto it = settings.find(key);
        return it != settings.end() ? it->second : std::string(fallback);
    };

    ExtensionDefinition definition;
    definition.name = "named";
    definition.type = "Collection";
    if (settings.contains("id")) definition.id = settings["id"];
    if (settings.contains("globals")) definition.globals = nlohmann::json::parse(settings["globals"]);
    if (settings.contains("args")) definition.args = nlohmann::json::parse(settings["args"]);
    const std::string form = setting("body", "plain");
    if (form != "absent") definition.body = case_body(script, form);

    support::testing::TempDir tree_dir;
    const fs::path tree_file = fs::path(lua).replace_extension(".tree");
    // Stays empty when the case has no .tree file; the later steps use that to tell whether there
    // is a fixture.
    const std::string root = fs::exists(tree_file) ? (tree_dir / "root").native() : std::string();
    if (!root.empty()) {
        fs::create_directories(root);
        build_tree(tree_file, root);
        // Only an object can take the "root" key, so other globals, for instance "globals=[1]",
        // are replaced and the script sees just the root.
        if (!definition.globals || !definition.globals->is_object()) definition.globals = nlohmann::json::object();
        (*definition.globals)["root"] = root;
    }

    auto [tx, rx] = support::channel<ExtensionMessage>();
    std::optional<support::Sender<ExtensionMessage>> sender;
    const std::string channel = setting("channel", "none");
    // The sender is a copy of tx. For "open", rx lives to the end of the function, so sends find a
    // receiver although nobody reads the messages.
    if (channel != "none") sender = tx;
    // Moving the receiver into a local of this block destroys it at the closing brace, before the
    // run starts, so a send meets a closed channel.
    if (channel == "closed") { auto dropped = std::move(rx); }

    agent::extensions::RunLimits limits;
    std::stop_source stop;
    limits.stop = stop.get_token();
    if (settings.contains("memory_cap")) limits.memory_cap = std::stoull(settings["memory_cap"]);
    if (setting("host_root", "") == "tree") {
        // Without a tree the prefix would be empty and the case would quietly run against
        // something other than its fixture.
        if (root.empty()) throw std::runtime_error("host_root=tree needs a .tree fixture");
        limits.host.root.prefix = root;
    }
    if (settings.contains("search_path")) {
        std::string path = settings["search_path"];
        replace_all(path, "$ROOT", root);
        limits.host.root.search_path = path;
    }
    if (settings.contains("output_limit")) limits.host.output_limit = std::stoull(settings["output_limit"]);
    if (settings.contains("yara_timeout_ms"))
        limits.host.yara_timeout = std::chrono::milliseconds(std::stoll(settings["yara_timeout_ms"]));

    support::testing::TempDir dir;
    CaptureLog log(level_named(setting("level", "info")));
    // The step is in nanoseconds, 1 ms per read. Times in the expected files therefore depend on
    // how often the clock is read: one more read during a run moves the later times by a
    // millisecond.
    support::testing::FixedNow clock(support::UtcTime::from_unix(RUN_CLOCK_START), 1'000'000);
    StdoutCapture out(dir / "stdout");
    std::jthread stopper;
    if (settings.contains("stop_ms")) {
        const auto delay = std::chrono::milliseconds(std::stoi(settings["stop_ms"]));
        // Takes the stop source by reference, which holds because it is declared earlier and so
        // outlives the thread, even when an exception unwinds this function.
        stopper = std::jthread([delay, &stop] {
            std::this_thread::sleep_for(delay);
            stop.request_stop();
        });
    }
    const ExtensionContext context{.api_url = "https://api.example.com", .authenticator = "auth"};
    auto run = agent::extensions::prepare_extension(context, definition, std::move(sender));
    const ExtensionResult result = agent::extensions::run_extension(std::move(run), limits);
    // Waits out the whole delay even if the script ended sooner, so a case with stop_ms takes at
    // least that long.
    if (stopper.joinable()) stopper.join();

    CaseOutcome outcome;
    outcome.stdout_text = out.text();
    auto line = result.write_json();
    // A serialization error becomes part of the text, so it shows up as a difference from the
    // expected file and does not end the test.
    outcome.json = line ? *line : "write_json failed: " + line.error().display();
    for (const auto& record : log.records()) {
        outcome.log += level_text(record.level) + " " + record.target + " " + record.message + "\n";
    }
    for (const auto& addition : result.additions) {
        // Relies on the order of the variant: its first alternative is the artifact, and anything
        // else is labelled autostart.
        const bool artifact = addition.index() == 0;
        auto item = std::visit([](const auto& record) { return record.write_json(); }, addition);
        outcome.additions += (artifact ? "artifact " : "autostart ") +
                             (item ? *item : "write_json failed: " + item.error().display()) + "\n";
    }
    if (!root.empty()) {
        // The temporary directory differs from run to run, so its path must go from all four texts
        // before they can be compared or stored.
        for (std::string* text : {&outcome.json, &outcome.stdout_text, &outcome.log, &outcome.additions})
            replace_all(*text, root, "$ROOT");
    }
    return outcome;
}

// A missing file reads as empty text, the counterpart of write_expected, which removes a file
// instead of storing an empty one.
std::string expected_file(const fs::path& path) {
    return fs::exists(path) ? support::testing::slurp(path) : std::string();
}

void write_expected(const fs::path& path, const std::string& text) {
    if (text.empty()) {
        // Removes the file left by an earlier run that did have output; fs::remove does not fail
        // when there is none.
        fs::remove(path);
        return;
    }
    std::ofstream(path, std::ios::binary) << text;
}

TEST(ExtensionRunGolden, EveryCaseGivesItsExpectedResultOutputAndRecords) {
    std::vector<fs::path> cases;
    for (const auto& entry : fs::directory_iterator(RUN_CASES)) {
        if (entry.path().extension() == ".lua") cases.push_back(entry.path());
    }
    // Directory order is unspecified; sorting gives the same order of cases each time.
    std::sort(cases.begin(), cases.end());
    // A wrong or empty data directory would otherwise let the test pass without checking anything.
    ASSERT_FALSE(cases.empty());
    // Only the variable's presence counts, so "ZORV_BLESS=0" also rewrites the files. In this mode
    // nothing is compared.
    const bool bless = std::getenv("ZORV_BLESS") != nullptr;
    for (const fs::path& lua : cases) {
        SCOPED_TRACE(lua.filename().string());
        const CaseOutcome got = run_case(lua);
        // replace_extension changes the path it is called on, hence the copy.
        auto sibling = [&](const char* extension) { return fs::path(lua).replace_extension(extension); };
        if (bless) {
            write_expected(sibling(".json"), got.json + "\n");
            write_expected(sibling(".stdout"), got.stdout_text);
            write_expected(sibling(".log"), got.log);
            write_expected(sibling(".additions"), got.additions);
            continue;
        }
        // The newline is added on both paths, here and when blessing, so the file ends like a
        // normal text line. It also means a missing .json file never matches. The checks are
        // EXPECTs so that one run shows all four differences.
        EXPECT_EQ(got.json + "\n", expected_file(sibling(".json")));
        EXPECT_EQ(got.stdout_text, expected_file(sibling(".stdout")));
        EXPECT_EQ(got.log, expected_file(sibling(".log")));
        EXPECT_EQ(got.additions, expected_file(sibling(".additions")));
    }
}

// Runs `script` (plain body) with stdout to /dev/null and no sink.
ExtensionResult quiet_run(const std::string& script, const agent::extensions::RunLimits& limits = {}) {
    // The redirection lasts until the function returns and so covers the whole run.
    StdoutCapture out("/dev/null");
    ExtensionDefinition definition;
    definition.body = script;
    return agent::extensions::run_extension(agent::extensions::prepare_extension({}, definition, std::nullopt),
                                            limits);
}

TEST(ExtensionRun, ABase64BodyAndTheSamePlainBodyGiveTheSameRun) {
    support::testing::FixedNow clock(support::UtcTime::from_unix(RUN_CLOCK_START), 1'000'000);
    const std::string script = "zorv.out('x') zorv.status.bad()";
    ExtensionDefinition plain;
    plain.body = script;
    ExtensionDefinition encoded;
    encoded.body = support::base64_encode(script);
    StdoutCapture out("/dev/null");
    auto first = agent::extensions::run_extension(agent::extensions::prepare_extension({}, plain, std::nullopt));
    // Starts the time over for the second run. Both runs then read the same sequence of times,
    // without which comparing the whole results would fail on the timestamps.
    support::testing::FixedNow again(support::UtcTime::from_unix(RUN_CLOCK_START), 1'000'000);
    auto second = agent::extensions::run_extension(agent::extensions::prepare_extension({}, encoded, std::nullopt));
    EXPECT_EQ(first, second);
    // The result carries the script's bytes in Base64 even when the definition gave them as plain
    // text.
    EXPECT_EQ(first.body, support::base64_encode(script));
    EXPECT_EQ(first.threatStatus, agent_types::survey::ThreatStatus::bad());
}

TEST(ExtensionRun, OnlyStrictBase64IsDecoded) {
    // {definition body, the bytes the run takes}
    const std::pair<std::string, std::string> cases[] = {
        {"return", "return"},          // six letters: not Base64, runs as written
        {"cmV0dXJu", "return"},        // Base64 of it
        {"Zm8=", "fo"},                // padded, zero trailing bits
        {"Zm9=", "Zm9="},              // non-zero trailing bits: text
        {"Zm8", "Zm8"},                // no padding: text
        {"cmV0\ndXJu", "cmV0\ndXJu"},  // whitespace: text
    };
    for (const auto& [body, bytes] : cases) {
        ExtensionDefinition definition;
        definition.body = body;
        const auto run = agent::extensions::prepare_extension({}, definition, std::nullopt);
        EXPECT_EQ(run.body, bytes) << body;
        EXPECT_TRUE(run.result.success);
        EXPECT_TRUE(run.result.startedOn.has_value() && run.result.eventTime.has_value());
    }
}

TEST(ExtensionRun, OutputStopsAtTheLimitAndTheErrorEntryComesAfterTheTruncation) {
    // 100 lines of 1 MiB: 64 kept, then one truncation entry.
    const std::string lines = "local line = string.rep('x', 1024 * 1024)\nfor i = 1, 100 do zorv.out(line) end\n";
    for (const bool failing : {false, true}) {
        // The limit of 67108864 bytes is 64 times 1 MiB, so entries 0 to 63 are full lines and 64
        // is the truncation note. The other 36 calls add nothing. The error entry still gets in as
        // number 65, and its "extension:3" comes from the script's two lines before the error
        // call.
        const ExtensionResult result = quiet_run(lines + (failing ? "error('e')" : ""));
        SCOPED_TRACE(failing);
        EXPECT_EQ(result.success, !failing);
        ASSERT_EQ(result.output.size(), 65u + (failing ? 1 : 0));
        EXPECT_EQ(result.output[63].entry.size(), 1024u * 1024u);
        EXPECT_EQ(result.output[64].entry, "output truncated: limit of 67108864 bytes reached");
        if (failing) {
            EXPECT_THAT(result.output[65].entry, StartsWith("runtime error: extension:3: e\n"));
        }
    }
}

TEST(ExtensionRun, FinalizersCallingTheApiUnderAllocationPressureLeaveANormalRun) {
    // Stepping the collector in the loop makes finalizers run in between the script's own API
    // calls. The full collection after it runs those still pending, so the last summary and status
    // are not overwritten by a late "gc" or bad(). The loop alone gives 2000 entries, so a count
    // above that proves finalizers added theirs.
    const ExtensionResult result = quiet_run(R"(
local ran = 0
for i = 1, 2000 do
  setmetatable({}, {__gc = function() ran = ran + 1 zorv.out("gc") zorv.summary("gc") zorv.status.bad() end})
  zorv.out(string.rep("y", 100) .. i) zorv.summary("loop") zorv.status.bad()
  collectgarbage("step")
end
collectgarbage()
zorv.summary("finalizers ran: " .. tostring(ran > 0))
zorv.status.good()
)");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.executionSummary, "finalizers ran: true");
    EXPECT_EQ(result.threatStatus, agent_types::survey::ThreatStatus::good());
    EXPECT_GT(result.output.size(), 2000u);
}

// Exit code 42 can only come from the line after the run. Had os.exit(0) ended the process the
// code would be 0, and a run reported as successful would give 1.
TEST(ExtensionRun, OsExitFailsTheRunAndTheProcessGoesOn) {
    // The run returns to this child, which then ends with its own status.
    EXPECT_EXIT(
        {
            const ExtensionResult result = quiet_run("os.exit(0)");
            std::_Exit(result.success ? 1 : 42);
        },
        ::testing::ExitedWithCode(42), "");
}

TEST(ExtensionRun, UnwritableStandardOutputNeitherRaisesNorLosesEntries) {
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process, so
    // this must precede the runs.
    support::catch_sigpipe();
    enum class Sink { Full, PipeWithoutReader, Closed };
    for (const Sink sink : {Sink::Full, Sink::PipeWithoutReader, Sink::Closed}) {
        SCOPED_TRACE(static_cast<int>(sink));
        // Stays -1 for the Closed case, which opens nothing and passes that value to the redirect.
        int fd = -1;
        if (sink == Sink::Full) {
            fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        } else if (sink == Sink::PipeWithoutReader) {
            int fds[2];
            // Closing the read end at once leaves a pipe on which writes fail with EPIPE, whereas
            // /dev/full fails them with ENOSPC.
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            ::close(fds[0]);
            fd = fds[1];
        }
        StdoutRedirect redirect(fd);
        if (fd >= 0) ::close(fd);
        ExtensionDefinition definition;
        definition.body = "zorv.out('a') zorv.print('b') print('c') io.write('d') zorv.out('e')";
        const ExtensionResult result =
            agent::extensions::run_extension(agent::extensions::prepare_extension({}, definition, std::nullopt));
        // Done before the checks, because gtest reports failures on standard output and they would
        // be lost in the broken sink.
        redirect.restore();
        EXPECT_TRUE(result.success);
        // Five calls write but only the two zorv.out calls are recorded; zorv.print, print and
        // io.write leave no entry.
        ASSERT_EQ(result.output.size(), 2u);
        EXPECT_EQ(result.output[0].entry, "a");
        EXPECT_EQ(result.output[1].entry, "e");
    }
}

TEST(ExtensionRun, EightRunsOnEightThreadsAreIndependent) {
    // Sized up front so that each thread writes its own element and the vector never reallocates
    // underneath them.
    std::vector<ExtensionResult> results(8);
    {
        StdoutCapture out("/dev/null");
        // Declared after the capture and so destroyed first: the jthreads join at the end of the
        // block, then stdout comes back, and only after that are the results read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            // The index is captured by value since the loop goes on changing it. Thread 3 logs
            // "3:1" to "3:10000", so an entry from another run would show by its prefix.
            threads.emplace_back([t, &results] {
                ExtensionDefinition definition;
                definition.id = std::to_string(t);
                definition.body = "for i = 1, 10000 do zorv.error('" + std::to_string(t) +
                                  ":' .. i) end zorv.summary('" + std::to_string(t) + "')";
                results[t] = agent::extensions::run_extension(
                    agent::extensions::prepare_extension({}, definition, std::nullopt));
            });
        }
    }
    for (int t = 0; t < 8; ++t) {
        const ExtensionResult& r = results[t];
        EXPECT_TRUE(r.success) << t;
        EXPECT_EQ(r.id, std::to_string(t));
        EXPECT_EQ(r.executionSummary, std::to_string(t));
        ASSERT_EQ(r.output.size(), 10000u) << t;
        for (std::size_t i = 0; i < r.output.size(); ++i) {
            // An ASSERT, so that a mixed-up run reports its first wrong entry and not thousands.
            ASSERT_EQ(r.output[i].entry, "[ERROR]: " + std::to_string(t) + ":" + std::to_string(i + 1)) << t;
        }
    }
}

TEST(ExtensionThread, SendsTheResultOverTheChannel) {
    auto [tx, rx] = support::channel<ExtensionMessage>();
    ExtensionDefinition definition;
    definition.id = "e1";
    definition.body = "zorv.message('step') zorv.summary('done')";
    // The same channel serves as the script's message sender and as the result sender, so the
    // order is visible: the message sent during the run must arrive before the result.
    std::jthread thread(agent::survey::extension_thread_main, ExtensionContext{}, definition, tx, tx,
                        std::optional<std::string>("scan-1"), std::stop_token{});
    auto message = rx.recv();
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(std::holds_alternative<ExtensionMessage::Message>(message->value));
    EXPECT_EQ(std::get<ExtensionMessage::Message>(message->value).text, "step");
    auto result = rx.recv();
    ASSERT_TRUE(result.has_value());
    const auto* finished = std::get_if<ExtensionMessage::Result>(&result->value);
    ASSERT_NE(finished, nullptr);
    EXPECT_TRUE(finished->result.success);
    EXPECT_EQ(finished->result.id, "e1");
    EXPECT_EQ(finished->result.executionSummary, "done");
}

TEST(ExtensionThread, AStoppedRunWithTheReceiverGoneEndsAndLogsTheLostResult) {
    CaptureLog log;
    auto [tx, rx] = support::channel<ExtensionMessage>();
    { auto dropped = std::move(rx); }
    ExtensionDefinition definition;
    // The inner pcall would catch an ordinary error and the outer loop would start again, so this
    // script ends only if the stop gets past pcall.
    definition.body = "while true do pcall(function() while true do end end) end";
    std::stop_source stop;
    std::atomic<bool> ended{false};
    std::jthread thread([&] {
        agent::survey::extension_thread_main({}, definition, std::nullopt, tx, std::nullopt, stop.get_token());
        ended = true;
    });
    // Gives the script time to be inside its loop, so that the stop hits a running script and not
    // one yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto requested = std::chrono::steady_clock::now();
    stop.request_stop();
    // Polls rather than joining at once, so that the time between request and end can be measured.
    // Five seconds bounds the wait, while the check below demands an end within one.
    while (!ended && std::chrono::steady_clock::now() - requested < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - requested, std::chrono::seconds(1));
    // The log is read only after the thread has finished, so no record can still be on its way.
    thread.join();
    EXPECT_TRUE(log.contains(support::log::Level::Error, "Unable to save extension results: sending on a closed channel"));
    bool stopped_logged = false;
    for (const auto& record : log.records()) {
        if (record.target == "agent::survey") {
            EXPECT_EQ(record.level, support::log::Level::Error);
        }
        // Both failures must be logged: the lost result, and the run's own stop error, which could
        // not reach anyone through the channel.
        if (record.target == "agent::extensions" &&
            record.message.starts_with("Extension Error: runtime error: extension stopped: maximum run time exceeded")) {
            stopped_logged = true;
        }
    }
    EXPECT_TRUE(stopped_logged);
}

TEST(ReadJsonFile, GivesTheValueOrAnError) {
    support::testing::TempDir dir;
    EXPECT_THAT(agent::extensions::load::read_json_file(dir.write("ok.json", R"({"a": [1, 2]})")),
                IsOkAnd(::testing::Eq(nlohmann::json{{"a", {1, 2}}})));
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a reader that simply opened it would hang the test instead of returning an error.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The remaining inputs are a directory, a missing file, broken syntax, a string that is not
    // valid UTF-8, and 100000 unclosed brackets, which could exhaust the stack of a parser that
    // recurses per level. Each must come back as an error value.
    const fs::path cases[] = {
        fifo,
        dir.path(),
        dir / "missing.json",
        dir.write("not.json", "{not json"),
        dir.write("bad.json", "\"\xff\""),
        dir.write("deep.json", std::string(100000, '[')),
    };
    for (const fs::path& path : cases) EXPECT_THAT(agent::extensions::load::read_json_file(path), IsErr()) << path;
}

}  // namespace
