// os.execute and io.popen in the agent's states: Lua's own results, and the
// children's signal state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/mount.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "response/lua_state.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace {

using response_testing::global_text;
using response_testing::outcome;
using support::testing::ScopedSignalAction;
using support::testing::ScopedSignalBlock;
using support::testing::status_signal_mask;

// Every test gets its own directory and Lua state. The directory is declared first, so it outlives
// the state and the handles that the state still holds.
class ShellCommands : public ::testing::Test {
protected:
    // What `body` returns, each value through tostring, joined with ",".
    std::string results_of(const std::string& body) {
        // The body becomes an inner function, so its own return ends only itself. table.pack keeps
        // the count in t.n, which lets a nil in the list survive: nil, 'exit', 3 becomes
        // "nil,exit,3".
        const std::string code =
            "local function join(...)\n"
            "  local t = table.pack(...)\n"
            "  for i = 1, t.n do t[i] = tostring(t[i]) end\n"
            "  return table.concat(t, ',', 1, t.n)\n"
            "end\n"
            "result = join((function()\n" +
            body + "\nend)())";
        // An empty text from outcome means the script ran, and only then is the global read. The
        // prefix keeps a script error from matching an expected result.
        const std::string failure = outcome(*state, code);
        return failure.empty() ? global_text(*state, "result") : "script failed: " + failure;
    }

    support::testing::TempDir dir;
    // The lambda runs at once to unwrap the created state; a failure throws, so no test body runs
    // without a state.
    std::optional<response::LuaState> state{[] {
        auto s = response::LuaState::create();
        if (!s) throw std::runtime_error(s.error().display());
        return std::move(*s);
    }()};
};

TEST_F(ShellCommands, ResultsAreLuasOwn) {
    struct Case {
        const char* body;
        const char* results;
    };
    // Backslashes pass through two languages before the shell: four in the C++ literal are two in
    // the Lua string and one in the printf argument. $$ is the shell's own pid, so kill ends the
    // shell itself and the result is the signal's number.
    const std::vector<Case> cases{
        {"return os.execute()", "true"},
        {"return os.execute('exit 0')", "true,exit,0"},
        {"return os.execute('exit 3')", "nil,exit,3"},
        {"return os.execute('kill -TERM $$')", "nil,signal,15"},
        {"local f = io.popen('printf \"a\\\\nb\\\\n\"') return f:read('a'), f:close()", "a\nb\n,true,exit,0"},
        {"local f = io.popen('printf \"x\\\\ny\"', 'r') local t = {}\n"
         "for l in f:lines() do t[#t + 1] = l end return table.concat(t, '|'), f:close()",
         "x|y,true,exit,0"},
        {"return io.popen('exit 3'):close()", "nil,exit,3"},
        {"return io.popen('kill -KILL $$'):close()", "nil,signal,9"},
        {"local f = io.popen('true') local open = io.type(f) f:close() return open, io.type(f)", "file,closed file"},
        {"local ok, e = pcall(io.popen, 'true', 'rw') return ok, e:match('invalid mode') ~= nil", "false,true"},
        {"local ok, e = pcall(io.popen, 'true', 'a') return ok, e:match('invalid mode') ~= nil", "false,true"},
        {"local ok = pcall(io.popen) return ok", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(results_of(c.body), c.results) << c.body;
}

TEST_F(ShellCommands, PopenWritesIntoTheCommandsInput) {
    const auto target = dir / "written";
    // close waits for cat to finish, so the file is complete when it is read below. The number 42
    // is written as its text.
    EXPECT_EQ(results_of("local f = io.popen('cat > " + target.native() +
                         "', 'w')\n"
                         "f:write('hello ', 42, '\\n') return f:close()"),
              "true,exit,0");
    EXPECT_EQ(support::testing::slurp(target), "hello 42\n");
}

// A handle dropped without close() waits for its shell when collected: no
// zombie is left behind.
TEST_F(ShellCommands, ACollectedHandleReapsItsShell) {
    // The shell prints its own pid, and f = nil drops the last reference to the handle, which
    // leaves closing to the collector.
    const std::string pid = results_of(
        "local f = io.popen('echo $$') local pid = f:read('l') f = nil\n"
        "collectgarbage() collectgarbage() return pid");
    // An empty pid would make the path below "/proc/", which exists, and an error text would make
    // one that can't exist and so pass. Both are ruled out first.
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) << pid;
    // A zombie keeps its /proc entry until its parent waits for it, so a missing entry shows that
    // the wait took place.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "shell " << pid << " was not reaped";
}

// A survey thread blocks SIGINT and SIGTERM and a run under nohup ignores
// SIGHUP; the command started from there must still die of SIGINT and
// SIGTERM, keep SIGHUP ignored and get SIGPIPE back, for both ways of
// starting it. (The mask the shell itself starts with is checked below.)
TEST_F(ShellCommands, ChildrenKeepIgnoredSignalsButNotSigpipe) {
    // The masks in /proc hold signal n at bit n - 1: SIGHUP (1) is 0x1 and SIGTERM (15) is 0x4000.
    const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
    const auto status_file = dir / "status";
    // The process that opens /proc/self/status is grep, so the lines show what a command started
    // by the shell inherits.
    const std::string grep = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
    struct Case {
        const char* name;
        std::string body;
    };
    const std::vector<Case> cases{
        {"os.execute", "os.execute(\"" + grep + " > " + status_file.native() + "\") return ''"},
        {"io.popen", "local f = io.popen(\"" + grep + "\") local s = f:read('a') f:close() return s"},
    };
    // An ignored signal and a blocked mask both survive fork and exec, so whatever the start
    // doesn't reset would show up in grep's lines.
    ScopedSignalAction hup(SIGHUP, SIG_IGN);
    ScopedSignalAction pipe(SIGPIPE, SIG_IGN);
    ScopedSignalBlock block({SIGINT, SIGTERM});
    for (const auto& c : cases) {
        // Without this a file left from an earlier case could be read as the result of the present
        // one.
        std::filesystem::remove(status_file);
        std::string status = results_of(c.body);
        // The os.execute case returns '' because its output went to the file; io.popen returns the
        // lines directly. A script error is not empty, so it reaches the assertion below and is
        // printed there.
        if (status.empty()) status = support::testing::slurp(status_file);
        const auto blocked = status_signal_mask(status, "SigBlk");
        const auto ignored = status_signal_mask(status, "SigIgn");
        ASSERT_TRUE(blocked && ignored) << c.name << ": " << status;
        EXPECT_EQ(*blocked, 0u) << c.name << ": " << status;
        // Only these four bits are compared, since the test run itself may have been started with
        // other signals ignored.
        EXPECT_EQ(*ignored & (bit(SIGHUP) | bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM)), bit(SIGHUP))
            << c.name << ": " << status;
    }
}

// The shell clears its own mask as it starts, which would hide a mask handed
// down by the start: here /bin/sh is, in a private mount namespace, a script
// that only reports the signal state it was started with.
TEST_F(ShellCommands, TheShellIsStartedWithAnEmptyMask) {
    // Started as sh -c COMMAND, the script finds the command in $ARGV[1]: '-' prints the lines to
    // standard output for io.popen, anything else is the path of a file to write them to.
    const auto reporter = dir.write("sh",
                                    "#!/usr/bin/perl\n"
                                    "open(my $in, '<', '/proc/self/status') or die;\n"
                                    "my @lines = grep { /^Sig(Blk|Ign):/ } <$in>;\n"
                                    "if ($ARGV[1] eq '-') { print @lines; exit 0; }\n"
                                    "open(my $out, '>', $ARGV[1]) or die; print $out @lines;\n",
                                    0755);
    const auto status_file = dir / "status";
    // The checks inside return their complaints as text instead of using EXPECT, and the text is
    // compared with "" after the call.
    const auto outcome = rig::in_namespace({}, dir.path(), [&]() -> std::pair<int, std::string> {
        // The bind mount hides the real shell inside this mount namespace only. A refusal by the
        // system becomes a skip, any other error a failure.
        if (::mount(reporter.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
            return {rig::is_refusal(errno) ? rig::SKIP_STATUS : 1, rig::errno_text("bind mount over /bin/sh")};
        ScopedSignalAction hup(SIGHUP, SIG_IGN);
        ScopedSignalBlock block({SIGINT, SIGTERM});
        const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
        const auto check = [&](const std::string& name, const std::string& status) {
            const auto blocked = status_signal_mask(status, "SigBlk");
            const auto ignored = status_signal_mask(status, "SigIgn");
            // Lines that can't be parsed count as a failure, so a reporter that never ran can't
            // pass.
            if (!blocked || !ignored) return name + ": no signal lines in [" + status + "]\n";
            if (*blocked != 0 || (*ignored & (bit(SIGHUP) | bit(SIGINT) | bit(SIGTERM))) != bit(SIGHUP))
                return name + ": " + status;
            return std::string();
        };
        std::string failures = check("io.popen", results_of("return io.popen('-'):read('a')"));
        // The whole command is the path of the status file, which the reporter takes as the file
        // to write.
        const std::string executed = results_of("return os.execute('" + status_file.native() + "')");
        if (executed != "true,exit,0") failures += "os.execute gave " + executed + "\n";
        failures += check("os.execute", support::testing::slurp(status_file));
        return {0, failures};
    });
    if (outcome.skipped) GTEST_SKIP() << "no private mount namespace: " << outcome.text;
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, "");
}

}  // namespace
