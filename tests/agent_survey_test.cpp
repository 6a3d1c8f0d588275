// The built agent's `survey` sub-command end to end: what it refuses before
// any step, what it leaves behind, and how a signal ends it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compressor/compressor.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/tar_members.hpp"
#include "tests/e2e_scene.hpp"
#include "tests/rig/pty.hpp"

namespace {

using namespace e2e;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A survey scene: the run's working directory and an empty TMPDIR of its own.
struct SurveyScene {
    // Has to stay the first member: `work` and `tmp` are initialised from `scene.folder`, and
    // members are built in declaration order.
    Scene scene;
    fs::path work = scene.folder.scratch() / "work";
    fs::path tmp = scene.folder.scratch() / "tmp";

    // Both folders exist before a case's `arrange` runs, so a case can take `tmp` away or put a
    // plain file in its place.
    SurveyScene() {
        fs::create_directories(work);
        fs::create_directories(tmp);
    }
    // Only describes a run; nothing starts until the result goes to `start`. Tests may therefore
    // still change the timeout, the environment or the signal settings. With `work` as the current
    // directory, relative archive names land there.
    rig::AgentRun run(std::vector<std::string> args) const {
        rig::AgentRun r{.args = std::move(args), .env = {"TMPDIR=" + tmp.native()}};
        r.timeout = std::chrono::seconds(120);
        r.cwd = work;
        return r;
    }
};

// Errors end the listing instead of throwing, so a directory that cannot be opened gives an empty
// list.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    // Iteration order is unspecified, so the names are sorted to be comparable. The order is by
    // byte, capitals first: "HostSurvey.tar" comes before "copy.tar".
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Refused before any step.

struct RefusedStart {
    std::string name;
    std::vector<std::string> args;
    // Called once the scene's folders exist and before the agent starts.
    std::function<void(SurveyScene&)> arrange;
    std::string err;  // the whole of standard error
    // What stays in the working directory, in name order.
    std::vector<std::string> work_after;
};

std::vector<RefusedStart> refused_starts() {
    // Shared end of the message for a link, a FIFO, a directory and a second hard link. It carries
    // the closing quote and newline because standard error is compared whole.
    const std::string not_one = ": not a regular file with one link\"\n";
    return {
        {"HostSurvey.tar a link to a sentinel",
         {"--debug", "survey"},
         [](SurveyScene& s) {
             write_file(s.work / "sentinel", "sentinel text");
             // The relative target resolves inside `work`. An archive written through the link
             // would replace the sentinel's text, which the test compares before and after.
             fs::create_symlink("sentinel", s.work / "HostSurvey.tar");
         },
         "Error: \"Cannot write survey archive HostSurvey.tar" + not_one,
         {"HostSurvey.tar", "sentinel"}},
        {"HostSurvey.tar a FIFO",
         {"--debug", "survey"},
         [](SurveyScene& s) { ::mkfifo((s.work / "HostSurvey.tar").c_str(), 0644); },
         "Error: \"Cannot write survey archive HostSurvey.tar" + not_one,
         {"HostSurvey.tar"}},
        {"--output-file a directory",
         {"--debug", "survey", "--output-file", "folder"},
         [](SurveyScene& s) { fs::create_directory(s.work / "folder"); },
         "Error: \"Cannot write survey archive folder" + not_one,
         {"folder"}},
        {"--output-file in a missing folder",
         {"--debug", "survey", "--output-file", "missing/out.tar"},
         [](SurveyScene&) {},
         "Error: \"Cannot write survey archive missing/out.tar: No such file or directory (os error 2)\"\n",
         {}},
        {"HostSurvey.tar with a second link",
         {"--debug", "survey"},
         [](SurveyScene& s) {
             write_file(s.work / "HostSurvey.tar", "earlier archive");
             // Two names for one file: writing to either would change both, and both texts are
             // compared after the run.
             fs::create_hard_link(s.work / "HostSurvey.tar", s.work / "copy.tar");
         },
         "Error: \"Cannot write survey archive HostSurvey.tar" + not_one,
         {"HostSurvey.tar", "copy.tar"}},
        {"TMPDIR a regular file",
         {"--debug", "survey"},
         [](SurveyScene& s) {
             // The folder is still empty here, so a plain `remove` is enough to free its name for
             // the file.
             fs::remove(s.tmp);
             write_file(s.tmp, "not a folder");
         },
         "Error: \"Cannot create the survey's private database: Not a directory (os error 20)\"\n",
         {}},
        {"TMPDIR a missing directory",
         {"--debug", "survey"},
         [](SurveyScene& s) { fs::remove(s.tmp); },
         "Error: \"Cannot create the survey's private database: No such file or directory (os error 2)\"\n",
         {}},
    };
}

// Each case gets a fresh scene, is arranged, and has its file texts recorded before the run.
// Afterwards the exit status, the whole of standard error, the log, the names and the texts must
// all fit a refusal that touched nothing.
TEST(AgentSurvey, ABadArchivePathOrTmpdirEndsItBeforeAnyStep) {
    for (const auto& c : refused_starts()) {
        SCOPED_TRACE(c.name);
        SurveyScene s;
        c.arrange(s);
        // Reads regular files only. `symlink_status` judges the entry itself without following it,
        // so links are passed over and the FIFO is never opened, which would block with no writer.
        auto texts_before = [&] {
            std::vector<std::string> texts;
            for (auto& name : entries(s.work))
                if (fs::is_regular_file(fs::symlink_status(s.work / name))) texts.push_back(slurp(s.work / name));
            return texts;
        };
        const auto before = texts_before();
        auto run = s.run(c.args);
        run.timeout = std::chrono::seconds(30);  // a FIFO opened would hang here
        const auto o = start(s.scene, run);
        // An empty result means the run could not be set up here. The skip returns from the whole
        // test, so later cases are not tried either.
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_FALSE(o->run.timed_out);
        EXPECT_EQ(o->run.status, 1);
        EXPECT_EQ(o->run.err, c.err);
        // The colon matters: "Step 1:" does not match inside "Step 10:" or "Step 12:".
        EXPECT_THAT(s.scene.logs(), Not(HasSubstr("Step 1:"))) << "a step ran";
        EXPECT_EQ(entries(s.work), c.work_after);
        EXPECT_EQ(texts_before(), before) << "a file in the way was changed";
        // Two cases leave no directory at `tmp`, one with a file there and one with nothing, so
        // there is nothing to list for them.
        if (fs::is_directory(s.tmp)) {
            EXPECT_THAT(entries(s.tmp), IsEmpty());
        }
    }
}

// A full tmpfs (no page left) mounted in the namespace before the run.
void mount_full_tmpfs(const fs::path& at) {
    fs::create_directories(at);
    // Leaving on a failed mount keeps the filler off the disk underneath.
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) return;
    std::ofstream filler(at / "filler", std::ios::binary);
    // 64 KiB into a 16 KiB file system: the write runs out of space, the stream records the
    // failure without throwing, and the file keeps what fitted. The stream closes on return,
    // before the agent starts.
    filler << std::string(64 * 1024, 'f');
}

TEST(AgentSurvey, AFullDiskFailsTheRunWithItsText) {
    struct Case {
        std::string name;
        // Chooses the arguments, the TMPDIR and the set of expectations below.
        bool archive_on_full;  // else TMPDIR
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {"the archive's disk full: the writing fails and what was written stays", true,
         "Cannot write survey archive full/HostSurvey.tar: No space left on device (os error 28)"},
        {"TMPDIR on a full disk: no private database, no step", false,
         "Error: \"Cannot create the survey's private database: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurveyScene s;
        const fs::path full = s.work / "full";
        // The path is captured by value, so the stored callback does not depend on this loop's
        // local.
        s.scene.inside.push_back([full] { mount_full_tmpfs(full); });
        auto run = c.archive_on_full ? s.run({"--debug", "survey", "--only-host-info", "--output-file", "full/HostSurvey.tar"})
                                     : s.run({"--debug", "survey", "--only-host-info"});
        // Assigning replaces the whole list, so the TMPDIR that `s.run` put there does not stay
        // beside the new one.
        if (!c.archive_on_full) run.env = {"TMPDIR=" + full.native()};
        // The callback's text comes back as `extra`. Each name is followed by a space, hence the
        // trailing one in the expected strings.
        const auto o = start(s.scene, run, [&] {
            // The tmpfs is only seen inside the namespace.
            std::string names;
            for (auto& n : entries(full)) names += n + " ";
            return names;
        });
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_EQ(o->run.status, 1);
        EXPECT_THAT(o->run.err, HasSubstr(c.err_has));
        EXPECT_THAT(entries(s.tmp), IsEmpty());
        if (c.archive_on_full) {
            // A name can still be created when no data page is left, so the archive shows up
            // although writing its content fails.
            EXPECT_EQ(o->extra, "HostSurvey.tar filler ") << "the archive begun is kept";
            EXPECT_THAT(s.scene.logs(), HasSubstr("Step 1:"));
        } else {
            EXPECT_EQ(o->extra, "filler ") << "the private directory is left";
            EXPECT_THAT(s.scene.logs(), Not(HasSubstr("Step 1:")));
            // The mount point `full` is an ordinary folder seen from outside; the default
            // HostSurvey.tar beside it must be gone.
            EXPECT_THAT(entries(s.work), ElementsAre("full")) << "the archive this run made is left";
        }
    }
}

// ---------------------------------------------------------------------------
// Runs that write their archive, and runs a signal meets.

std::string gunzip(const std::string& bytes) {
    // A failure becomes part of the returned text, so the comparisons on the manifest print the
    // reason instead of reading an absent value.
    auto text = compressor::decompress(std::string_view(bytes));
    return text ? *text : "<not gzip: " + text.error().display() + ">";
}

TEST(AgentSurvey, OnlyHostInfoWritesTheManifestAloneAndNoPidFile) {
    struct Case {
        std::string name;
        std::function<void(SurveyScene&)> arrange;
        std::vector<std::string> err_has;
        // An absent value demands that no file exists, which differs from a file with empty text.
        std::optional<std::string> pid_file;  // its text after the run (absent: no file)
    };
    const std::vector<Case> cases = {
        {"a configuration beside the binary: no pid file",
         [](SurveyScene& s) { s.scene.folder.write("config.toml", config_toml("http://127.0.0.1:1")); },
         {},
         std::nullopt},
        {"an existing pid file stays as it was",
         [](SurveyScene& s) {
             s.scene.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
             s.scene.folder.write("zorv-agent.pid", "4242");
         },
         {},
         "4242"},
        {"the service's database beside the binary stays as it was",
         [](SurveyScene& s) {
             s.scene.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
             s.scene.folder.write("data.db", "the service's rows");
         },
         {},
         std::nullopt},
        {"a config.toml that is not TOML: its error, and the survey runs without it",
         [](SurveyScene& s) { s.scene.folder.write("config.toml", "api-url = [this is not toml\n"); },
         {"Could not parse configuration file "},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurveyScene s;
        c.arrange(s);
        const std::string config_before = slurp(s.scene.path("config.toml"));
        // Kept as an optional so that cases without a data.db also check that the run does not
        // create one.
        const auto database_before = read_if_there(s.scene.path("data.db"));
        const auto o = start(s.scene, s.run({"survey", "--only-host-info", "--no-compress"}));
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_EQ(o->run.status, 0) << o->run.err;
        for (auto& t : c.err_has) EXPECT_THAT(o->run.err, HasSubstr(t));
        // Only the case with the broken config.toml may write to standard error, and even there
        // the "Error:" prefix is ruled out below.
        if (c.err_has.empty()) {
            EXPECT_EQ(o->run.err, "") << "standard error is not a terminal";
        }
        EXPECT_THAT(o->run.err, Not(HasSubstr("Error:")));
        EXPECT_EQ(slurp(s.scene.path("config.toml")), config_before);
        EXPECT_EQ(read_if_there(s.scene.path("zorv-agent.pid")), c.pid_file);
        EXPECT_EQ(read_if_there(s.scene.path("data.db")), database_before) << "the service's database was opened";
        EXPECT_THAT(entries(s.tmp), IsEmpty());
        ASSERT_EQ(entries(s.work), std::vector<std::string>{"HostSurvey.tar"});
        struct stat st {};
        ASSERT_EQ(::stat((s.work / "HostSurvey.tar").c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits as well, so the mode must be exactly read and
        // write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const auto members = support::testing::tar_members(slurp(s.work / "HostSurvey.tar"));
        // Fatal on a mismatch, because the next lines index the first member.
        ASSERT_EQ(members.size(), 1u);
        EXPECT_EQ(members[0].first, "manifest.json.gz");
        // The manifest is compressed as a member of its own, even with `--no-compress`, so it is
        // unpacked before its text is compared.
        const std::string manifest = gunzip(members[0].second);
        // Start and end are fixed while the start time between them varies. The empty `files` list
        // matches an archive holding nothing but the manifest.
        EXPECT_THAT(manifest, ::testing::StartsWith("{\"surveyInfo\":{\"authenticator\":null,\"startTime\":\""));
        EXPECT_THAT(manifest, ::testing::EndsWith(",\"files\":[]}"));
        EXPECT_THAT(manifest, HasSubstr(std::string("\"agentId\":\"") + RIG_AGENT_ID + "\""));
    }
}

// The first two cases must die by the signal and leave both folders empty. The third starts with
// the signal ignored, so the same signal must change nothing and the archive is completed.
TEST(AgentSurvey, ASignalEndsTheRunByThatSignalAndLeavesNothing) {
    struct Case {
        std::string name;
        int signal;
        std::vector<int> ignored;
        bool dies;
    };
    const std::vector<Case> cases = {
        {"SIGINT", SIGINT, {}, true},
        {"SIGTERM", SIGTERM, {}, true},
        {"SIGHUP ignored at start, as under nohup", SIGHUP, {SIGHUP}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SurveyScene s;
        // An extension that keeps the survey busy for a while, the signal
        // sent as it starts; then its shell's child notes what it ignores.
        const fs::path child_status = s.scene.folder.scratch() / "child-status";
        // `/proc/self` is the `cat` process itself. Ignored signals stay ignored across fork and
        // exec, so its status shows what the agent passed down.
        const auto extension = s.scene.folder.write(
            "busy.lua", "os.execute(\"/bin/sleep 3; /bin/cat /proc/self/status > " + child_status.native() + "\")\n");
        auto run = s.run({"--debug", "--extension", extension.native(), "survey"});
        // The signal waits for this log line. Custom Extensions is step 12 only in a full survey;
        // with `--only-host-info` it is the second of two.
        run.stop_at_log = "Step 12: Custom Extensions";
        run.stop_signal = c.signal;
        run.ignored_signals = c.ignored;
        const auto o = start(s.scene, run);
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        ASSERT_TRUE(o->run.stopped) << "the run ended before its signal: " << o->run.err;
        EXPECT_FALSE(o->run.timed_out);
        EXPECT_THAT(entries(s.tmp), IsEmpty());
        if (c.dies) {
            EXPECT_TRUE(o->run.signalled) << "exit status " << o->run.status;
            // For example 128 + 2 = 130 for SIGINT and 128 + 15 = 143 for SIGTERM.
            EXPECT_EQ(o->run.status, 128 + c.signal);
            EXPECT_EQ(o->run.err, "Survey interrupted\n");
            EXPECT_THAT(entries(s.work), IsEmpty());
        } else {
            EXPECT_FALSE(o->run.signalled);
            EXPECT_EQ(o->run.status, 0) << o->run.err;
            EXPECT_EQ(entries(s.work), std::vector<std::string>{"HostSurvey.tar"});
            EXPECT_THAT(s.scene.logs(), HasSubstr("Survey archive written to HostSurvey.tar"));
            const auto ignored = support::testing::status_signal_mask(slurp(child_status), "SigIgn");
            ASSERT_TRUE(ignored) << "the extension's command did not run after the signal";
            // Signal n is bit n - 1 of the mask. SIGHUP is 1, so this tests the lowest bit.
            EXPECT_TRUE(*ignored & (1ull << (SIGHUP - 1))) << "a child of the run no longer ignores SIGHUP";
        }
    }
}

// On a terminal: the step lines, then the archive's; standard output (the
// log) goes elsewhere. `check` looks at what the terminal showed, in the
// namespace; absent: no namespace here.
std::optional<std::string> on_terminal(SurveyScene& s, const std::vector<std::string>& args,
                                       const std::function<void(rig::Checks&, const std::string&)>& check) {
    const std::string exe = s.scene.folder.exe().native();
    std::vector<std::string> env = agent_env(s.scene);
    env.push_back("TERM=xterm");
    env.push_back("TMPDIR=" + s.tmp.native());
    return in_scene(s.scene, [&] {
        rig::Checks checks;
        // A failed `chdir` gives 124 and a failed `execve` 127; `execve` returns only on failure.
        // Either one breaks the status 0 check below.
        rig::PtyChild pty([&]() -> int {
            if (::chdir(s.work.c_str()) != 0) return 124;
            // With standard output discarded, the text compared later is just what the agent
            // writes to the terminal by other means.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<std::string> argv_text = {exe};
            argv_text.insert(argv_text.end(), args.begin(), args.end());
            std::vector<char*> argv;
            // Pointers are taken only once `argv_text` is complete, since growing the vector could
            // move the strings and leave them dangling.
            for (auto& a : argv_text) argv.push_back(a.data());
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            return 127;
        });
        // The output is judged after the exit, so it includes the closing archive line.
        const auto ended = pty.wait_exit(std::chrono::seconds(60));
        checks.expect(ended && ended->exited_with(0), "the run did not end with status 0: " + pty.output());
        check(checks, pty.output());
        return checks.failures();
    });
}

TEST(AgentSurvey, ATerminalShowsTheStepsAndTheArchive) {
    SurveyScene s;
    const auto failures = on_terminal(s, {"survey", "--only-host-info"}, [](rig::Checks& checks, const std::string& shown) {
        // The terminal turns each newline into "\r\n". The 2048 bytes are a plain tar with one
        // small member: a 512-byte header, one 512-byte block of content and two 512-byte zero
        // blocks. A compressed manifest over 512 bytes would change the number.
        checks.equal(shown,
                     std::string("[1/2] Host Information\r\n[2/2] Custom Extensions\r\nWriting HostSurvey.tar\r\n"
                                 "Wrote HostSurvey.tar (1 members, 2048 bytes)\r\n"),
                     "terminal output");
    });
    if (!failures) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    // An absent result was skipped above; an empty string means every check passed, otherwise it
    // holds the failures' text.
    EXPECT_EQ(*failures, "");
}

// A survey without options counts up to twelve, then names its archive.
TEST(AgentSurvey, ATerminalShowsAllTwelveSteps) {
    SurveyScene s;
    const auto failures = on_terminal(s, {"survey"}, [](rig::Checks& checks, const std::string& shown) {
        const std::string steps =
            "[1/12] Host Information\r\n[2/12] Processes\r\n[3/12] Drivers\r\n[4/12] Important Events\r\n"
            "[5/12] Autostarts\r\n[6/12] Artifacts\r\n[7/12] Modules\r\n[8/12] Users\r\n"
            "[9/12] Network Connections\r\n[10/12] Installed Applications\r\n[11/12] Memory Scans\r\n"
            "[12/12] Custom Extensions\r\nWriting HostSurvey.tar\r\nWrote HostSurvey.tar (";
        // Only the beginning is fixed, because the member count and size depend on the machine
        // surveyed.
        checks.expect(shown.starts_with(steps), "terminal output: got [" + shown + "]");
        // Fourteen newlines are the twelve steps plus the "Writing" and "Wrote" lines, so an extra
        // line anywhere fails the check.
        checks.expect(shown.ends_with(" bytes)\r\n") && shown.find(" members, ") != std::string::npos &&
                          std::count(shown.begin(), shown.end(), '\n') == 14,
                      "the archive's line: got [" + shown + "]");
    });
    if (!failures) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(*failures, "");
}

}  // namespace
