// Record constructors and the completion of entries and process fields:
// command line, encoded payload, name, account and process ids.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/driver.hpp"
#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/module.hpp"
#include "agent_types/survey/process.hpp"
#include "agent_types/survey/traits.hpp"
#include "support/io_error.hpp"
#include "support/testing/test_support.hpp"

namespace {

using namespace agent_types::survey;
using support::UtcTime;
using support::testing::FixedNow;

// The fraction is a quarter second so that the three digits after the point show up in the text
// form checked below.
const UtcTime kCompletionNow = UtcTime::from_unix(1641232510, 250000000);  // 2022-01-03T17:55:10.250Z

using OptText = std::optional<std::string>;
using OptPath = std::optional<std::filesystem::path>;

// The name is the last component once trailing slashes and a trailing "/." are dropped, so
// "/usr/lib/." gives "lib". The root, an empty path, "." and a path ending in ".." have no name.
// Invalid bytes matter only in the last component: "/opt/bad\xff" gives nothing, while
// "/opt/bad\xff/good" gives "good".
TEST(FileNameText, LastComponentAsUtf8Text) {
    const std::pair<OptPath, OptText> cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"/usr/..", std::nullopt},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"},
        {"/usr/lib/", "lib"},
        {"/usr/lib/.", "lib"},
        {"/usr/lib//", "lib"},
        {"ls", "ls"},
        {"./ls", "ls"},
        {"/opt/app/lib.so (deleted)", "lib.so (deleted)"},
        {"/opt/caf\xc3\xa9", "caf\xc3\xa9"},
        {"/opt/bad\xff", std::nullopt},
        {"/opt/bad\xff/good", "good"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(traits::file_name_text(path), name) << (path ? path->native() : "<absent>");
    }
}

// An error made from an errno value carries the system text and the number, while one made by the
// library itself has a plain text without a number.
TEST(ErrorText, IsTheDisplayText) {
    EXPECT_EQ(traits::error_text(support::IoError::from_errno(2)), "No such file or directory (os error 2)");
    EXPECT_EQ(traits::error_text(support::IoError::not_regular_file()), "Not a regular file");
}

// One row of the completion table. An empty optional among the last three fields means that the
// field must be absent afterwards.
struct CommandCase {
    const char* label;
    OptPath path;
    OptText params;
    OptText payload;       // decodedPayload after completion
    // The starting text tells a field that was left alone ("before") from one that was cleared
    // (absent).
    OptText command_line;  // commandLine after completion (it starts as "before")
    OptText name;
};

// The command line is path, one space, params, so empty params leave a trailing space. Absent
// params keep the old command line, but a path that is absent or not UTF-8 clears it. A payload
// needs a path ending in "pwsh" or "powershell" in either letter case, followed by an
// encoded-command flag with a value. That is why "notpwsh" decodes and "pwsh.exe" does not.
TEST(FillCommandFields, PayloadCommandLineAndName) {
    const CommandCase cases[] = {
        {"utf-16 payload", "/usr/bin/pwsh", "-NoProfile -enc RwBlAHQALQBQAHIAbwBjAGUAcwBzAA", "Get-Process",
         "/usr/bin/pwsh -NoProfile -enc RwBlAHQALQBQAHIAbwBjAGUAcwBzAA", "pwsh"},
        {"utf-8 payload", "/usr/bin/pwsh", "-enc bHMgLWxh", "ls -la", "/usr/bin/pwsh -enc bHMgLWxh", "pwsh"},
        {"padding added", "/usr/bin/pwsh", "-e bHM", "ls", "/usr/bin/pwsh -e bHM", "pwsh"},
        {"flag last", "/usr/bin/pwsh", "-NoProfile -enc", std::nullopt, "/usr/bin/pwsh -NoProfile -enc", "pwsh"},
        {"any case", "/opt/PowerShell", "-EncodedCommand bHMgLWxh", "ls -la",
         "/opt/PowerShell -EncodedCommand bHMgLWxh", "PowerShell"},
        {"ends in the name", "/opt/notpwsh", "-enc bHMgLWxh", "ls -la", "/opt/notpwsh -enc bHMgLWxh", "notpwsh"},
        {"pwsh.exe is not a name", "/opt/x/pwsh.exe", "-enc bHMgLWxh", std::nullopt,
         "/opt/x/pwsh.exe -enc bHMgLWxh", "pwsh.exe"},
        {"not powershell", "/usr/bin/bash", "-enc bHMgLWxh", std::nullopt, "/usr/bin/bash -enc bHMgLWxh", "bash"},
        {"empty params", "/usr/bin/true", "", std::nullopt, "/usr/bin/true ", "true"},
        {"no params", "/usr/bin/true", std::nullopt, std::nullopt, "before", "true"},
        {"no path", std::nullopt, "-x", std::nullopt, std::nullopt, std::nullopt},
        {"path not utf-8", "/opt/\xff/pwsh", "-enc bHMgLWxh", std::nullopt, std::nullopt, "pwsh"},
        {"name not utf-8", "/opt/t\xff", "-x", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        autostart::AutostartEntry entry;
        entry.path = c.path;
        entry.params = c.params;
        entry.commandLine = "before";
        auto filled = autostart::fill_command_fields(entry);
        EXPECT_EQ(filled.decodedPayload, c.payload) << c.label;
        EXPECT_EQ(filled.commandLine, c.command_line) << c.label;
        EXPECT_EQ(filled.name, c.name) << c.label;
        // Applying it again changes nothing.
        EXPECT_EQ(autostart::fill_command_fields(filled), filled) << c.label;
    }
}

// Unlike fill_command_fields, this completion keeps a command line that is already present and
// uses the path only to fill a gap.
TEST(FromProcessRecord, CompletesAccountPayloadNameAndCommandLine) {
    process::HostProcess raw;
    raw.path = "/usr/bin/pwsh";
    raw.commandLine = "pwsh -NoProfile -enc bHMgLWxh";
    // Before hashing, the owner is split at the backslash, lower-cased, and its domain cut at the
    // first dot, so "HQ.LOCAL\Alice" adds "alice" and then "hq" to the input.
    raw.owner = "HQ.LOCAL\\Alice";
    raw.uid = "1000";
    auto done = process::from_process_record(raw);
    EXPECT_EQ(done.decodedPayload, "ls -la");
    EXPECT_EQ(done.name, "pwsh");
    EXPECT_EQ(done.commandLine, raw.commandLine);
    // SHA-1 of "alice" + "hq" + "1000".
    EXPECT_EQ(done.accountId, "01d9970589320b5b0702dc54b83b4ecb228c8631");

    process::HostProcess bare;
    bare.path = "/usr/sbin/cron";
    auto cron = process::from_process_record(bare);
    EXPECT_EQ(cron.commandLine, "/usr/sbin/cron");
    EXPECT_EQ(cron.name, "cron");
    EXPECT_EQ(cron.decodedPayload, std::nullopt);

    // A path that is not UTF-8 cannot stand in for the command line, yet its last component is
    // still readable and gives the name.
    process::HostProcess foreign;
    foreign.path = "/opt/\xff/tool";
    auto tool = process::from_process_record(foreign);
    EXPECT_EQ(tool.commandLine, std::nullopt);
    EXPECT_EQ(tool.name, "tool");

    auto nothing = process::from_process_record(process::HostProcess{});
    EXPECT_EQ(nothing.commandLine, std::nullopt);
    EXPECT_EQ(nothing.name, std::nullopt);
}

TEST(Constructors, StartingValuesAtTheCurrentTime) {
    // The clock must be pinned before the first constructor runs and stay pinned to the end of the
    // test, or the equality checks below would compare against a moving time.
    FixedNow now{kCompletionNow};

    // Comparing whole records proves that foundOn is the one field that differs from a
    // default-built record.
    process::SurveyProcess expected_process;
    expected_process.process.foundOn = kCompletionNow;
    EXPECT_EQ(process::SurveyProcess::create(), expected_process);
    EXPECT_EQ(process::new_process_fields().foundOn, kCompletionNow);

    memscan::SurveyMemScan expected_scan;
    expected_scan.foundOn = kCompletionNow;
    EXPECT_EQ(memscan::new_memscan_record(), expected_scan);
    EXPECT_EQ(memscan::new_memscan_core(), expected_scan);
    EXPECT_EQ(memscan::new_memscan_record().method, MemscanMethod::Unknown);
    EXPECT_FALSE(memscan::new_memscan_record().realTime);

    EXPECT_EQ(traits::time_text_or_now(std::nullopt), "2022-01-03 17:55:10.250 UTC");
}

TEST(MemscanProcessFields, ProcessIdThenName) {
    memscan::SurveyMemScan scan;
    scan.path = "/usr/bin/bash";
    scan.processSha1 = "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8";
    auto filled = memscan::fill_process_fields(scan);
    // SHA-1 of "process" + processSha1 + path.
    EXPECT_EQ(filled.processId, "baf150f99033b8b00e6b90d27c3ea935282f4ff7");
    EXPECT_EQ(filled.name, "bash");

    // Absent fields add nothing to the hashed text, so an id is made even for an empty scan, and
    // such scans all share it.
    auto empty = memscan::fill_process_fields(memscan::SurveyMemScan{});
    // SHA-1 of "process".
    EXPECT_EQ(empty.processId, "c2e2d6621334dc890bbd8a69430012c45a83bf65");
    EXPECT_EQ(empty.name, std::nullopt);
}

// The block is swapped as a whole, not merged: the old name and eventTime disappear although the
// new driver entry sets neither.
TEST(ReplaceFields, TheEntryBlockIsReplacedAndTheRestKept) {
    driver::SurveyDriver d;
    d.itemId = "kept";
    d.entry.name = "old";
    d.entry.eventTime = kCompletionNow;
    driver::DriverEntry de;
    de.path = "/new.ko";
    auto nd = driver::replace_driver_fields(d, de);
    EXPECT_EQ(nd.entry, de);
    EXPECT_EQ(nd.itemId, "kept");

    module::SurveyModule m;
    // The pid set belongs to the outer record, so the new entry's pid 3 is not added to it.
    m.pids = {1, 2};
    m.entry.pid = 9;
    module::ModuleEntry me;
    me.pid = 3;
    auto nm = module::replace_module_fields(m, me);
    EXPECT_EQ(nm.entry, me);
    EXPECT_EQ(nm.pids, (std::set<std::uint32_t>{1, 2}));

    process::SurveyProcess p;
    p.realTime = true;
    p.process.commandLine = "old";
    process::HostProcess pe;
    pe.pid = 5;
    auto np = process::replace_process_fields(p, pe);
    EXPECT_EQ(np.process, pe);
    EXPECT_TRUE(np.realTime);
}

TEST(ModuleStartTimes, AreNeverWritten) {
    module::SurveyModule m;
    m.pids = {7};
    auto before = m.write_json();
    m.start_times[7] = kCompletionNow;
    // The empty value for pid 8 checks that a start time that is unknown stays out of the line as
    // well.
    m.start_times[8] = std::nullopt;
    EXPECT_EQ(m.write_json(), before);
    EXPECT_EQ(m.to_value().count("start_times"), 0u);
    module::SurveyModule other = m;
    // Equality does look at start_times, so two modules can be unequal while their JSON lines are
    // identical.
    EXPECT_EQ(other, m);
    other.start_times[7] = UtcTime::from_unix(1);
    EXPECT_NE(other, m);
}

}  // namespace
