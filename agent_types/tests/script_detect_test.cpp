/*
 * Checks how inline script text is taken out of process records and how processes are picked out
 * as script hosts. Records from inline_script_process go either straight to detect_script, which
 * yields content and type or an error, or through all_scripts, which drains the build_scripts
 * sequence into finished items with digests, name and itemId. The remaining tests pin the
 * interpreter table and the host names, then try host membership by path and two selections that
 * return pointers into the caller's vector.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent_types/survey/process.hpp"
#include "agent_types/survey/script.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/time.hpp"

namespace {

namespace script = agent_types::survey::script;
using agent_types::survey::process::SurveyProcess;
using support::testing::IsErrWith;
using support::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Eq;

// Digests of "print(1)" and of no bytes, computed with md5sum, sha1sum and sha256sum.
constexpr const char* kPrintSha1 = "f36c28972be9cd625bfda7a61a114cb2ed6a0436";
constexpr const char* kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// A completed process record as the survey hands it over.
SurveyProcess inline_script_process(std::optional<std::string> name, std::optional<std::string> command_line,
                                    std::optional<std::filesystem::path> path = std::nullopt) {
    SurveyProcess p;
    // The path must be derived before name is moved from below. With neither a name nor a path
    // given, the record keeps no path.
    if (!path && name) path = "/usr/bin/" + *name;
    p.process.path = std::move(path);
    p.process.name = std::move(name);
    p.process.commandLine = std::move(command_line);
    p.process.pid = 4242;
    p.process.ppid = 1;
    p.process.owner = "root";
    p.process.started = support::UtcTime::from_unix(1641232510, 250'000'000);
    p.itemId = "process-item-id";
    p.hashes.sha1 = "e7216475c6d1d96dd1e35357f60d4c37267a904f";
    return p;
}

// Pulls items until next() returns nothing and moves each one out, so the result outlives the
// sequence. The reference keeps the caller's vector in place while the sequence runs, and a braced
// temporary argument lives until the call is over.
std::vector<script::ScriptItem> all_scripts(const std::vector<SurveyProcess>& processes) {
    std::vector<script::ScriptItem> out;
    auto items = script::build_scripts(processes);
    while (auto item = items.next()) out.push_back(std::move(*item));
    return out;
}

// Follows one process through detection and building. The quotes around print(1) are removed
// before hashing, so the digests and the size of 8 cover the bare text.
TEST(ScriptDetection, PythonInlineScriptBecomesAFinishedItem) {
    const std::vector<SurveyProcess> processes = {inline_script_process("python", "python -c \"print(1)\"")};
    const auto items = all_scripts(processes);
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items[0];
    EXPECT_EQ(item.content, "print(1)");
    EXPECT_EQ(item.type, "python");
    EXPECT_EQ(item.md5, "186bdbe41e79ea696410ba0a9e8d2762");
    EXPECT_EQ(item.sha1, kPrintSha1);
    EXPECT_EQ(item.sha256, "d287bb7f9d15abdc5b6e98536263815744b6ef21c8f3c839fc434ca70d8efe99");
    EXPECT_EQ(item.ssdeep, multi_hasher::hash_reader(std::string_view("print(1)")).ssdeep);
    EXPECT_EQ(item.size, 8u);
    // The name is built from the digest of the script text, so equal texts get equal names
    // whatever process ran them.
    EXPECT_EQ(item.name, std::string("cli-") + kPrintSha1);
    // printf 'script<sha1>/usr/bin/pythonpython' | sha1sum
    EXPECT_EQ(item.itemId, "91caf357161a46c7ada82b3a34676c9d6fe6fcee");
    // The process's own fields.
    const auto& p = processes[0];
    EXPECT_EQ(item.path, p.process.path);
    EXPECT_EQ(item.pid, 4242u);
    EXPECT_EQ(item.ppid, 1u);
    EXPECT_EQ(item.commandLine, "python -c \"print(1)\"");
    // Two SHA-1 values meet in one item: sha1 covers the script text, while processSha1 is copied
    // from the hashes of the process record.
    EXPECT_EQ(item.processSha1, p.hashes.sha1);
    EXPECT_EQ(item.owner, "root");
    EXPECT_EQ(item.started, p.process.started);
    EXPECT_EQ(item.processId, "process-item-id");
    EXPECT_FALSE(item.realTime);
}

TEST(ScriptDetection, InterpretersFlagsAndWords) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::string> command_line;
        std::optional<std::string> content;  // none: no script
        std::optional<std::string> type = std::nullopt;
    };
    // Rows without content expect an error, and the name column alone selects the interpreter.
    // Quotes group a word and vanish while blanks inside them survive, so -c x 'a  b' "c" gives x
    // a  b c. Only the first flag is cut off, so a second -c stays in the text. A flag at the very
    // end gives an empty script, which is not the same as no script, and an unclosed quote makes
    // the whole command line unreadable.
    const Case cases[] = {
        // Everything after the first flag, joined by single blanks.
        {"python", "python -u -c x y", "x y", "python"},
        {"python", "python -c   x    'a  b'\t\"c\"", "x a  b c", "python"},
        {"python", "python -c x -c y", "x -c y", "python"},
        {"python", "python -c", "", "python"},
        {"python", "python -c x\\", "x\\", "python"},
        // The program's own word is searched too.
        {"python", "-c print", "print", "python"},
        // Versions: one digit each side of the dot, repeated.
        {"python2.7", "python2.7 -c x", "x", "python"},
        {"python3.8", "python3.8 -c x", "x", "python"},
        {"python3.8.exe", "python3.8 -c x", "x", "python"},
        {"python", "python -C x", std::nullopt},
        {"python3", "python3 -c x", std::nullopt},
        {"python2", "python2 -c x", std::nullopt},
        {"python3.11", "python3.11 -c x", std::nullopt},
        {"Python", "Python -c x", std::nullopt},
        {"ipython", "ipython -c x", std::nullopt},
        // PowerShell: lower-case -c and -command only.
        {"pwsh", "pwsh -command Get-Process", "Get-Process", "powershell"},
        {"pwsh", "pwsh -c Get-Process -Id 1", "Get-Process -Id 1", "powershell"},
        {"powershell.exe", "powershell.exe -NoProfile -command \"Get-Process | Select -First 1\"",
         "Get-Process | Select -First 1", "powershell"},
        {"pwsh.exe", "pwsh.exe -c x", "x", "powershell"},
        {"pwsh", "pwsh -Command Get-Process", std::nullopt},
        {"pwsh", "pwsh --command Get-Process", std::nullopt},
        // An encoded flag alone carries no script text.
        {"pwsh", "pwsh -NoProfile enc RwBlAHQA", std::nullopt},
        {"pwsh", "pwsh -enc RwBlAHQA", std::nullopt},
        // Perl: -e.
        {"perl", "perl -e 'print 1' -e x", "print 1 -e x", "perl"},
        {"perl", "perl -e", "", "perl"},
        {"perl.exe", "perl -e x", "x", "perl"},
        {"perl", "perl -E x", std::nullopt},
        {"perl5.36", "perl -e x", std::nullopt},
        // Not interpreters, or nothing to read.
        {"bash", "bash -c 'echo hi'", std::nullopt},
        {"node", "node -e x", std::nullopt},
        {"python", "python script.py -x", std::nullopt},
        {"python", "python -c \"print(1)", std::nullopt},
        {"perl", "perl -e 'x", std::nullopt},
        {std::nullopt, "python -c x", std::nullopt},
        {"python", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The name and command line label every failure, because the rows share the same
        // assertions.
        const std::string shown = c.name.value_or("(none)") + " | " + c.command_line.value_or("(none)");
        // The fixed path belongs to no interpreter, so a row can succeed only through its name and
        // command line, not through a path derived from the name.
        const auto found = script::detect_script(inline_script_process(c.name, c.command_line, "/usr/bin/x"));
        if (!c.content) {
            EXPECT_THAT(found, IsErrWith(Eq("No script found"))) << shown;
            // An error holds no value, so the field checks below must be skipped.
            continue;
        }
        // This has to be an ASSERT: the lines below dereference found, which is not allowed when
        // it holds an error.
        ASSERT_THAT(found, IsOk()) << shown;
        EXPECT_EQ(found->content, c.content) << shown;
        EXPECT_EQ(found->type, c.type) << shown;
        // Detection leaves the digests, name and itemId to the builder.
        EXPECT_EQ(found->sha1, std::nullopt) << shown;
        EXPECT_EQ(found->name, std::nullopt) << shown;
        EXPECT_EQ(found->itemId, std::nullopt) << shown;
    }
}

// A decoded payload is used before the name or command line is looked at for a script. The rows
// cover a program that is no interpreter, a record with neither field, an unclosed quote that
// would fail by itself, and a valid python script that would otherwise give the text other.
TEST(ScriptDetection, DecodedPayloadIsAPowerShellScript) {
    // Whatever the name and command line say, the payload wins.
    for (const auto& [name, command_line] :
         std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"sleep", "sleep 10"},
             {std::nullopt, std::nullopt},
             {"python", "python -c 'unterminated"},
             {"python", "python -c other"},
         }) {
        auto p = inline_script_process(name, command_line, "/usr/bin/pwsh");
        p.process.decodedPayload = "Get-Process";
        const auto items = all_scripts({p});
        ASSERT_EQ(items.size(), 1u) << name.value_or("(none)");
        EXPECT_EQ(items[0].content, "Get-Process");
        EXPECT_EQ(items[0].type, "powershell");
        // One digest fits every row because the name depends on the payload text alone.
        EXPECT_EQ(items[0].name, "cli-3b471eec8650f9417d1af38284003b13b9739fe6");
        // The item still carries the process's command line unchanged, even when its content came
        // from elsewhere: python -c other stays beside the content Get-Process.
        EXPECT_EQ(items[0].commandLine, command_line);
    }
    // An empty payload is still a script.
    auto p = inline_script_process("sleep", "sleep 1");
    // Presence counts, not length. Without the payload, sleep would give no script, so success
    // here shows that an empty text is told apart from an absent one.
    p.process.decodedPayload = "";
    EXPECT_THAT(script::detect_script(p), IsOk());
}

// Nothing follows -e, so the content is present but empty. The builder must still hash it and emit
// an item rather than treat it as a process without a script.
TEST(ScriptDetection, EmptyScriptHasTheDigestsOfNoBytes) {
    const auto items = all_scripts({inline_script_process("perl", "perl -e")});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].content, "");
    EXPECT_EQ(items[0].md5, "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(items[0].sha1, kEmptySha1);
    EXPECT_EQ(items[0].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The ssdeep text of empty input is its smallest block size, 3, followed by two empty
    // signature parts.
    EXPECT_EQ(items[0].ssdeep, "3::");
    EXPECT_EQ(items[0].size, 0u);
    EXPECT_EQ(items[0].name, std::string("cli-") + kEmptySha1);
}

// Compares the first item with three variants to show which inputs reach the itemId.
TEST(ScriptDetection, ItemIdFollowsContentPathAndInterpreter) {
    auto first = inline_script_process("python", "python -c \"print(1)\"");
    // Other blanks and other quotes, but the words come out the same, so the content is again
    // print(1).
    auto second = inline_script_process("python", "python   -c 'print(1)'");
    // The pid, owner, process itemId and process hash all change here, and the script's itemId
    // must not follow them.
    second.process.pid = 7;
    second.process.owner = "alice";
    second.itemId = "other-process";
    second.hashes.sha1 = "0000000000000000000000000000000000000000";
    auto elsewhere = inline_script_process("python", "python -c \"print(1)\"", "/opt/python");
    auto other_text = inline_script_process("python", "python -c \"print(2)\"");
    const auto items = all_scripts({first, second, elsewhere, other_text});
    // Four items come back although two share an itemId: the builder does not merge equal scripts,
    // and each keeps the fields of its own process.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].itemId, items[1].itemId);
    EXPECT_NE(items[0].itemId, items[2].itemId);
    EXPECT_NE(items[0].itemId, items[3].itemId);
    EXPECT_EQ(items[1].pid, 7u);
}

// Six processes give two items in input order. A process that fails detection, such as the one
// with the unclosed quote, is skipped without ending the sequence, so perl is still reached after
// it.
TEST(ScriptDetection, BuilderPassesOverProcessesWithoutScripts) {
    const std::vector<SurveyProcess> processes = {
        inline_script_process("bash", "bash -c x"),       inline_script_process("python", "python -c one"),
        inline_script_process("python3", "python3 -c x"), inline_script_process("python", "python -c 'bad"),
        inline_script_process("perl", "perl -e two"),     inline_script_process("sleep", "sleep 1"),
    };
    const auto items = all_scripts(processes);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].content, "one");
    EXPECT_EQ(items[1].content, "two");
    EXPECT_TRUE(all_scripts({}).empty());
    // The sequence stays at its end.
    auto sequence = script::build_scripts(processes);
    // Empties the sequence so that the check below calls next() once more after the end has been
    // reported.
    while (sequence.next()) {
    }
    EXPECT_EQ(sequence.next(), std::nullopt);
}

// Guards the word splitting and joining at a large size: 1,048,576 words of one letter, each
// followed by a blank.
TEST(ScriptDetection, TwoMebibyteCommandLine) {
    std::string words;
    for (int i = 0; i < (1 << 20); ++i) words += "a ";
    const auto items = all_scripts({inline_script_process("python", "python -c " + words)});
    ASSERT_EQ(items.size(), 1u);
    // Joining puts a blank between words but none at the end: 1,048,576 letters plus 1,048,575
    // blanks is 2,097,151 bytes, one less than 2 MiB.
    EXPECT_EQ(items[0].size, (2u << 20) - 1);
    EXPECT_EQ(items[0].content->substr(0, 6), "a a a ");
    // The same length ending inside a quote gives nothing.
    EXPECT_THAT(script::detect_script(inline_script_process("python", "python -c '" + words)),
                IsErrWith(Eq("No script found")));
}

// Pins the pattern texts exactly, since any change to them alters which processes count as running
// a script.
TEST(ScriptInterpreters, FixedListInOrder) {
    const auto& list = script::SCRIPT_INTERPRETERS();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(&list, &script::SCRIPT_INTERPRETERS());  // built once
    // Each row holds the name, then the exe, command and encoded patterns. In the python row a
    // version needs digit, dot, digit: python2.7 fits, python3 has no dot, and python3.11 leaves a
    // 1 over after 3.1.
    const char* expected[3][4] = {
        {"powershell", R"(^(powershell|powershell\.exe|pwsh|pwsh\.exe)$)", R"(^\-(c|command)$)", R"(^(e|ec|en.*)$)"},
        {"python", R"(^(python([2-3]\.\d)*(\.exe)*)$)", R"(^\-(c)$)", R"(^(nonexistantignoreme))"},
        {"perl", R"(^((perl)(\.exe)*)$)", R"(^\-(e)$)", R"(^(nonexistantignoreme))"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].name, expected[i][0]);
        EXPECT_EQ(list[i].exe->pattern(), expected[i][1]);
        EXPECT_EQ(list[i].command->pattern(), expected[i][2]);
        EXPECT_EQ(list[i].encoded->pattern(), expected[i][3]);
        for (const auto* re : {list[i].exe.get(), list[i].command.get(), list[i].encoded.get()}) {
            // RE2 does not throw on a bad pattern but reports it through ok(), so comparing the
            // text alone would not show that it compiled.
            EXPECT_TRUE(re->ok()) << re->pattern();
        }
    }
    // The encoded pattern has no leading "-".
    EXPECT_TRUE(RE2::PartialMatch("enc", *list[0].encoded));
    // PartialMatch looks anywhere in the text, so it is the pattern's own ^ that keeps it from
    // matching at the e after the dash.
    EXPECT_FALSE(RE2::PartialMatch("-enc", *list[0].encoded));
}

TEST(ScriptHosts, FortyFourNamesInOrder) {
    const auto hosts = script::script_hosts();
    ASSERT_EQ(hosts.size(), 44u);
    std::string joined;
    // Every name is followed by a blank, the last one too, which is why the expected text ends in
    // one.
    for (auto name : hosts) joined += std::string(name) + " ";
    EXPECT_EQ(joined,
              "at appvlp bash cdb cmd cscript csh dotnet dxcap forfiles hh ksh lua mavinject mftrace mshta mshtml "
              "msiexec node pcalua pcwrun perl powershell rasautou pwsh python python2 python3 regasm "
              "register-cimprovider regsvcs rundll32 runonce runscripthelper schtasks sh sqlps sqltoolsps tracker "
              "tttracer vbc vsjitdebugger wscript zsh ");
    // Equal data pointers show that a second call hands out the same storage instead of building
    // the list again.
    EXPECT_EQ(script::script_hosts().data(), hosts.data());
}

// A path is a host when its stem, the last component without its final extension, is in the list
// exactly as written. Only one extension is removed, so bash.tar.gz becomes bash.tar and fails.
// Case and trailing blanks count, and a stem that is not valid UTF-8 is no match.
TEST(ScriptHosts, MembershipByFileStem) {
    const std::pair<std::filesystem::path, bool> cases[] = {
        {"/bin/bash", true},
        {"/usr/bin/python3.11", true},  // stem python3
        {"/usr/bin/python3", true},
        {"/usr/bin/python3.11.exe", false},  // stem python3.11
        {"C:/Windows/cscript.exe", true},
        {"/opt/register-cimprovider.exe", true},
        {"sh", true},
        {"/usr/bin/bash.tar.gz", false},
        {"/home/u/.bashrc", false},  // a leading dot is no extension
        {"/usr/bin/Bash", false},
        {"/usr/bin/bash ", false},
        {"/usr/bin/zsh5", false},
        {"/bin/sh/", false},  // no final component
        {"/", false},
        {"", false},
        {"/usr/bin/\xFF", false},
        {"/usr/bin/b\xFFsh", false},
    };
    for (const auto& [path, host] : cases) EXPECT_EQ(script::is_script_host(path), host) << path;
}

// Runs both selections over one vector. They differ on purpose: having a path needs only some
// visible text, while being a host needs a stem from the list.
TEST(ScriptHosts, ProcessSelections) {
    const auto with_path = [](std::optional<std::filesystem::path> path) {
        SurveyProcess p;
        p.process.path = std::move(path);
        return p;
    };
    const std::vector<SurveyProcess> processes = {
        with_path("/bin/bash"),            // 0: host
        with_path(std::nullopt),           // 1: no path
        with_path(" \t\xE2\x80\x83"),      // 2: white space only (U+2003 included)
        with_path("/usr/bin/ls"),          // 3
        with_path("/usr/bin/\xFF"),        // 4: lossy text not empty, stem not UTF-8
        with_path("/usr/bin/python3.11"),  // 5: host
        with_path(" /bin/sh"),             // 6: host
        with_path(""),                     // 7: empty
        with_path("/usr/bin/sh.d/"),       // 8: no final component
    };
    // Turns a returned pointer back into its position. The subtraction is valid only because the
    // selections point into processes itself, not at copies, and the vector does not change in
    // between.
    const auto index = [&](const SurveyProcess* p) { return p - processes.data(); };
    std::vector<long> hosts;
    for (const auto* p : script::script_host_processes(processes)) hosts.push_back(index(p));
    // Input order is kept. The leading blank in record 6 belongs to the part before the first
    // slash, so its stem is still sh.
    EXPECT_THAT(hosts, ElementsAre(0, 5, 6));
    std::vector<long> named;
    for (const auto* p : script::processes_with_path(processes)) named.push_back(index(p));
    // Records 1, 2 and 7 drop out as absent, white space only and empty. Records 4 and 8 stay
    // although neither is a host.
    EXPECT_THAT(named, ElementsAre(0, 3, 4, 5, 6, 8));
}

}  // namespace
