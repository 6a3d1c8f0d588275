// The built agent running a Lua script (`--run <file>`): its output, its
// status, the files it refuses, and a child pipeline whose reader leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string CHECK_SCRIPT = "zorv.out(12) zorv.print(\"p\") print(\"q\") zorv.out(2.0)\n";

// One run of the agent and what it must leave behind. The output checks are optional and
// independent: an unset `out_exact` or `out_starts` is not checked, whereas an `out_exact` of ""
// demands that nothing was printed.
struct ScriptCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Scene&)> arrange = {};
    // Set but empty is not the same as unset: it still selects text input, only with no bytes in
    // it.
    std::optional<std::string> input;  // standard input's text (else /dev/null)
    int status = 0;
    std::optional<std::string> out_exact;  // "{dir}" stands for the copy's folder
    // For cases that pin the start of the output and leave the traceback after it open.
    std::optional<std::string> out_starts;
    // Each entry must occur somewhere in standard error; an empty list demands that standard error
    // is empty.
    std::vector<std::string> err_has;
    // Passed through allow_for_emulation before the comparison. The default lies above the 20 s
    // timeout given to the run, so cases that must end quickly set a smaller value.
    double at_most_seconds = 30;
};

void script(Scene& s, const std::string& name, const std::string& text) { s.folder.write(name, text); }

std::vector<ScriptCase> script_cases() {
    std::vector<ScriptCase> cases;
    cases.push_back({.name = "output through zorv, print and io in order",
                     .args = {"--run", "{dir}/a.lua"},
                     .arrange = [](Scene& s) { script(s, "a.lua", CHECK_SCRIPT); },
                     .out_exact = "12\np\nq\n2.0\n"});
    cases.push_back({.name = "a script ending in an error: its text and traceback, status 1",
                     .args = {"--run", "{dir}/a.lua"},
                     .arrange = [](Scene& s) { script(s, "a.lua", CHECK_SCRIPT + "error(\"boom\")\n"); },
                     .status = 1,
                     .out_exact = "12\np\nq\n2.0\nLua Error: runtime error: {dir}/a.lua:2: boom\nstack traceback:\n"
                                  "\t[C]: in function 'error'\n\t{dir}/a.lua:2: in main chunk\n"});
    // The error call stands on the third line of the file and must be reported as ":3:", so the
    // skipped first line still has to count.
    cases.push_back({.name = "a shebang line is skipped, line numbers hold",
                     .args = {"--run", "{dir}/s.lua"},
                     .arrange = [](Scene& s) { script(s, "s.lua", "#!/opt/agent.exe --run\nzorv.out('ran')\nerror('x')"); },
                     .status = 1,
                     .out_starts = "ran\nLua Error: runtime error: {dir}/s.lua:3: x\n"});
    cases.push_back({.name = "os.exit keeps its meaning",
                     .args = {"--run", "{dir}/e.lua"},
                     .arrange = [](Scene& s) { script(s, "e.lua", "zorv.out('bye') os.exit(3)"); },
                     .status = 3,
                     .out_exact = "bye\n"});
    // bad.json exists but does not parse, and missing.json is never written. Since `err_has` is
    // empty, both must be passed over without a word on standard error.
    cases.push_back({.name = "globals and args files that are not JSON are ignored",
                     .args = {"--run", "{dir}/a.lua", "--extension-globals", "{dir}/bad.json", "--extension-args",
                              "{dir}/missing.json"},
                     .arrange =
                         [](Scene& s) {
                             script(s, "a.lua", "zorv.out('ok')");
                             s.folder.write("bad.json", "{not json");
                         },
                     .out_exact = "ok\n"});
    // Standard input is /dev/null here, so the prompt meets its end at once; the exact match also
    // proves that "script" was never printed.
    cases.push_back({.name = "--repl wins over --run",
                     .args = {"--repl", "--run", "{dir}/a.lua"},
                     .arrange = [](Scene& s) { script(s, "a.lua", "zorv.out('script')"); },
                     .out_exact = "Input Error: end of input\n"});
    // The lone byte 0xff must come out as U+FFFD, the bytes EF BF BD. `x` is set on one line and
    // read on the next, so state has to last between lines: 1 << 20 characters give 1048576. In
    // these literals a hex digit straight after \xff would be swallowed by the escape.
    cases.push_back({.name = "--repl from a file: bytes not UTF-8 and a 1 MB line",
                     .args = {"--repl"},
                     .input = "zorv.out('\xff')\nx = '" + std::string(1 << 20, 'a') + "'\nzorv.out(#x)\n",
                     .out_exact = "\xef\xbf\xbd\n1048576\nInput Error: end of input\n"});
    cases.push_back({.name = "missing file",
                     .args = {"--run", "{dir}/missing.lua"},
                     .status = 1,
                     .out_exact = "",
                     .err_has = {"Error: ", "NotFound"}});
    // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so the
    // time limit would expose an open. A failing ASSERT inside the lambda leaves only the lambda;
    // the case would still run.
    cases.push_back({.name = "a FIFO is refused unopened",
                     .args = {"--run", "{dir}/pipe.lua"},
                     .arrange = [](Scene& s) { ASSERT_EQ(::mkfifo(s.path("pipe.lua").c_str(), 0644), 0); },
                     .status = 1,
                     .out_exact = "",
                     .err_has = {"Error: ", "Not a regular file"},
                     .at_most_seconds = 10});
    // Reading /dev/zero never reaches an end, so the type has to be checked before the content is
    // loaded.
    cases.push_back({.name = "a device is refused unopened",
                     .args = {"--run", "/dev/zero"},
                     .status = 1,
                     .out_exact = "",
                     .err_has = {"Error: ", "Not a regular file"},
                     .at_most_seconds = 10});
    // Unlike the prompt, which replaces such a byte, a script file is rejected as a whole; the
    // empty output shows that nothing ran.
    cases.push_back({.name = "bytes that are not UTF-8",
                     .args = {"--run", "{dir}/bytes.lua"},
                     .arrange = [](Scene& s) { script(s, "bytes.lua", "zorv.out('\xff')\n"); },
                     .status = 1,
                     .out_exact = "",
                     .err_has = {"Error: ", "stream did not contain valid UTF-8"}});
    // The pipeline ends only when the writer dies of SIGPIPE once head is gone.
    // (Full paths: PATH holds only the fake host commands.)
    cases.push_back({.name = "a pipeline whose reader exits early ends",
                     .args = {"--run", "{dir}/pipe.lua"},
                     .arrange =
                         [](Scene& s) {
                             // `os.execute` returns only when the pipeline has ended, so "done"
                             // depends on the endless loop dying. If the child inherited an
                             // ignored SIGPIPE, echo would merely fail with a write error and the
                             // loop would go on.
                             script(s, "pipe.lua",
                                    "os.execute(\"/bin/bash -c 'while true; do echo x; done | /usr/bin/head -1'\")\n"
                                    "zorv.out('done')");
                         },
                     .out_exact = "x\ndone\n",
                     .at_most_seconds = 1});
    return cases;
}

// Works on its own copy of the text, so the table's row stays unchanged. The folder's path must
// not contain "{dir}", or the loop would never end.
std::string with_dir(std::string text, const Scene& scene) {
    const std::string dir = scene.folder.dir().native();
    for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
    return text;
}

TEST(AgentScript, RunsAFileAndEndsWithItsStatus) {
    for (const auto& c : script_cases()) {
        SCOPED_TRACE(c.name);
        Scene scene;
        // Has to come before the start, since the agent opens these files as it runs. Calling an
        // empty std::function would throw, hence the test for cases without preparation.
        if (c.arrange) c.arrange(scene);
        const auto o = start(scene, {.args = c.args,
                                     .input = c.input ? rig::Input::Text : rig::Input::DevNull,
                                     .input_text = c.input.value_or(""),
                                     .timeout = std::chrono::milliseconds(20000)});
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_FALSE(o->run.timed_out);
        EXPECT_EQ(o->run.status, c.status) << o->run.out << o->run.err;
        if (c.out_exact) {
            EXPECT_EQ(o->run.out, with_dir(*c.out_exact, scene)) << o->run.err;
        }
        if (c.out_starts) {
            EXPECT_THAT(o->run.out, StartsWith(with_dir(*c.out_starts, scene))) << o->run.err;
        }
        // Keeps unexpected warnings from passing unnoticed in cases that name no error text.
        if (c.err_has.empty()) {
            EXPECT_EQ(o->run.err, "");
        }
        for (const auto& text : c.err_has) EXPECT_THAT(o->run.err, HasSubstr(text));
        EXPECT_LE(o->run.seconds, allow_for_emulation(c.at_most_seconds));
    }
}

}  // namespace
