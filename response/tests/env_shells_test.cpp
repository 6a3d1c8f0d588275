// zorv.env's interpreter checks and run functions over fake programs on the
// state's search path: the words `run` passes, decoding and trimming, the
// failures it returns and those the interpreters raise, the python probe,
// and a stop while a child runs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/env/shells.hpp"
#include "response/tests/extra_test_support.hpp"
#include "support/testing/test_support.hpp"

namespace env_shells_test {

using extra_testing::raised;
using extra_testing::seconds_since;
using response_testing::global_text;
using response_testing::outcome;
using support::testing::TempDir;
using support::testing::write_script;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Fake programs in `<tmp>/bin`, the whole search path unless told otherwise.
struct Fakes {
    // Members are initialised in the order they are declared, and bin's path is built from tmp, so
    // tmp has to stay first.
    TempDir tmp;
    std::filesystem::path bin = tmp / "bin";
    // Makes the folder even when no program is ever placed in it, so a test can search an existing
    // but empty folder.
    Fakes() { std::filesystem::create_directories(bin); }
    void program(const std::string& name, const std::string& body) const { write_script(bin, name, body); }
    // Sets the search path and leaves the other options at their defaults; tests change the
    // returned copy (output limit, stop token, interrupt flag) before a state is made from it.
    response::StateOptions options(const std::string& search_path) const {
        response::StateOptions options;
        options.host.root.search_path = search_path;
        return options;
    }
    // With this one folder as the search path, a name without a fake is not found, whatever is
    // installed on the machine.
    response::StateOptions options() const { return options(bin.string()); }
};

response::LuaState state_with(response::StateOptions options) { return extra_testing::api_state(std::move(options)); }

// "<count>:<stdout>|<stderr>" of `call`, or "raised: " + what it raised.
std::string results(response::LuaState& state, const std::string& call) {
    // The call is pasted in as Lua source. table.pack keeps the count in r.n even when values are
    // nil: two empty strings read "2:|", while a single true reads "1:true|nil" because r[2] is
    // absent.
    const std::string failure = outcome(state, "local ok, r = pcall(function() return table.pack(" + call +
                                                   ") end)\n"
                                                   "if not ok then result = 'raised: ' .. tostring(r) else\n"
                                                   "result = r.n .. ':' .. tostring(r[1]) .. '|' .. tostring(r[2]) end");
    // A non-empty failure means the chunk itself failed, outside what pcall holds. The global
    // result may then still be the one from an earlier call on the same state, so it is not read.
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

TEST(EnvRun, WordsComeFromTheArgumentsOrAFirstTable) {
    Fakes fakes;
    // The brackets show where a word begins and ends, so "a b" is seen to stay one word. With no
    // arguments printf still applies its format once, which is why a run without words prints
    // "[]".
    fakes.program("args", "printf '[%s]' \"$@\"");
    auto state = state_with(fakes.options());
    const std::pair<std::string, std::string> cases[] = {
        // Strings as they are; integers in decimal; floats in their shortest form.
        {R"(zorv.env.run("args", "a b", 5, 2.5, -3, 5.0, 0.5, 1e15, math.mininteger))",
         "2:[a b][5][2.5][-3][5][0.5][1000000000000000][-9223372036854775808]|"},
        // Skipped: nil, booleans, tables, functions, userdata, strings that are not UTF-8.
        {R"(zorv.env.run("args", nil, true, false, {}, print, io.stdout, "\xff", "x", coroutine.create(print)))",
         "2:[x]|"},
        {R"(zorv.env.run(nil, true, "args", "y"))", "2:[y]|"},
        // A first table gives the words alone; later arguments are ignored.
        {R"(zorv.env.run({"args", "-l"}, "ignored"))", "2:[-l]|"},
        {R"(zorv.env.run({"args", 7, 7.5, false, {"no"}}))", "2:[7][7.5]|"},
        {R"(zorv.env.run({"args", "a", key = "b"}))", "2:[a][b]|"},
        // Raw traversal: neither __index nor __pairs is used.
        {R"(zorv.env.run(setmetatable({"args"}, {__index = function() return "z" end, __pairs = error})))", "2:[]|"},
        // A table that is not first is skipped like any other.
        {R"(zorv.env.run("args", {"not", "these"}, "z"))", "2:[z]|"},
        {"zorv.env.run()", "2:|No application specified"},
        {"zorv.env.run({})", "2:|No application specified"},
        {"zorv.env.run({}, 'args')", "2:|No application specified"},
        {"zorv.env.run(nil, false, {})", "2:|No application specified"},
        {R"(zorv.env.run("args", "a\0b"))", "2:|argument contains a zero byte"},
        {R"(zorv.env.run("args\0"))", "2:|argument contains a zero byte"},
        {R"(zorv.env.run("no-such-program"))", "2:|No such file or directory (os error 2)"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(results(state, call), expected) << call;
}

TEST(EnvRun, OutputsAreStrictUtf8TrimmedOfUnicodeWhiteSpaceAndTheStatusIsIgnored) {
    Fakes fakes;
    // The shell's printf turns these octal escapes into UTF-8: U+2003 before the first text and
    // U+2028 after the second. Trimming ASCII blanks alone would leave both behind. The space
    // inside "two words" must survive, and exit 7 must not turn the result into a failure.
    fakes.program("spaced", "printf '\\342\\200\\203 two words \\n\\n'; printf '\\t e \\342\\200\\250' >&2; exit 7");
    fakes.program("silent", "exit 3");
    // Byte 0xFF cannot occur in UTF-8, so decoding fails at index 0. The pair is then an empty
    // string and the message; the "fine" on stderr is dropped.
    fakes.program("bad_out", "printf '\\377'; printf 'fine' >&2");
    // After "ab" come two bytes of a three-byte sequence and then the end, so the message says
    // incomplete, at index 2. Good stdout is dropped as well when stderr cannot be decoded.
    fakes.program("bad_err", "printf 'fine'; printf 'ab\\342\\202' >&2");
    // Five good bytes come first, so the index is 5. 0xC0 cannot start a sequence, so one byte is
    // reported and not two.
    fakes.program("bad_later", "printf 'abcde\\300\\200'");
    auto state = state_with(fakes.options());
    const std::pair<std::string, std::string> cases[] = {
        {"zorv.env.run('spaced')", "2:two words|e"},
        {"zorv.env.run('silent')", "2:|"},
        {"zorv.env.run('bad_out')", "2:|invalid utf-8 sequence of 1 bytes from index 0"},
        {"zorv.env.run('bad_err')", "2:|incomplete utf-8 byte sequence from index 2"},
        {"zorv.env.run('bad_later')", "2:|invalid utf-8 sequence of 1 bytes from index 5"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(results(state, call), expected) << call;
}

TEST(EnvRun, OutputPastTheCapIsAFailureAndTheChildIsGone) {
    Fakes fakes;
    // The system folders are added because yes is a real program here, not a fake.
    auto options = fakes.options(fakes.bin.string() + ":/usr/bin:/bin");
    // 1 << 20 is 1048576 bytes. yes does not end by itself, so a call can come back only by giving
    // up on the output.
    options.host.output_limit = 1 << 20;
    fakes.program("python", "exec yes");
    auto state = state_with(std::move(options));
    const auto start = Clock::now();
    EXPECT_EQ(results(state, "zorv.env.run('yes')"), "2:|command output exceeds the limit");
    // The same failure that run returns as its second value is raised here, with "runtime error: "
    // in front.
    EXPECT_EQ(results(state, "zorv.env.run_python('x')"), "raised: runtime error: command output exceeds the limit");
    EXPECT_LT(seconds_since(start), 10.0);
}

TEST(EnvInterpreters, RunPythonAndPowershellPassTheirOptionAndText) {
    Fakes fakes;
    // A bar follows each word, so for print(1) stdout is "-c|print(1)|". results adds its own bar
    // and the trimmed stderr, which makes "2:-c|print(1)||warn".
    fakes.program("python", "printf '%s|' \"$@\"; printf ' warn ' >&2");
    // Nothing goes to stderr, so the expected text ends in two bars: the one after the last word
    // and the separator of results.
    fakes.program("powershell", "printf '%s|' \"$@\"");
    auto state = state_with(fakes.options());
    const std::pair<std::string, std::string> cases[] = {
        {"zorv.env.run_python('print(1)')", "2:-c|print(1)||warn"},
        {"zorv.env.run_python(12, 'ignored')", "2:-c|12||warn"},
        {"zorv.env.run_powershell('Get-Date -Format o')", "2:-command|Get-Date -Format o||"},
        {"zorv.env.run_python()", "raised: error converting Lua nil to String (expected string or number)"},
        {"zorv.env.run_powershell({})", "raised: error converting Lua table to String (expected string or number)"},
        {"zorv.env.run_python('a\\0b')", "raised: runtime error: argument contains a zero byte"},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(results(state, call), expected) << call;
}

TEST(EnvInterpreters, RunPythonAndPowershellRaiseWhatRunReturns) {
    Fakes fakes;
    // Two good bytes precede the bad one, hence index 2 in the raised message.
    fakes.program("python", "printf 'ok\\377'");
    auto state = state_with(fakes.options());
    EXPECT_EQ(results(state, "zorv.env.run_python('1')"),
              "raised: runtime error: invalid utf-8 sequence of 1 bytes from index 2");
    EXPECT_EQ(results(state, "zorv.env.run_powershell('1')"),
              "raised: runtime error: No such file or directory (os error 2)");
    // A second set without programs: python is now missing too, and the system's error text is
    // raised for it as it was for powershell.
    Fakes none;
    auto empty = state_with(none.options());
    EXPECT_EQ(results(empty, "zorv.env.run_python('1')"),
              "raised: runtime error: No such file or directory (os error 2)");
}

// The checks, one case per set of fakes: "sh!" is an `sh` without execute
// permission in the first folder, with a real one in the second.
TEST(EnvInterpreters, ChecksFollowTheSearchAndThePythonProbe) {
    struct Case {
        std::string what;
        std::map<std::string, std::string> fakes;  // name -> body; "-" for a file without execute permission
        std::map<std::string, std::string> second;  // the same, in a second folder after the first
        // The expected answers, given by position in each row. python may be true while python2
        // and python3 are both false, as for a python whose version cannot be read.
        bool python, python2, python3, sh, powershell;
    };
    // has_python is true once python, python2 or python3 is found. The two version checks need
    // their own program name, or a python whose standard output gives that major number. For
    // powershell being found is enough: its fake exits 1 and the answer is still true.
    const std::vector<Case> cases = {
        {"python 3 on stdout", {{"python", "echo 'Python 3.11.2'"}}, {}, true, false, true, false, false},
        {"python 2 on stderr only", {{"python", "echo 'Python 2.7.18' >&2"}}, {}, true, false, false, false, false},
        {"python 2 on stdout", {{"python", "echo 'Python 2.7.18'"}}, {}, true, true, false, false, false},
        {"python2 only", {{"python2", "exit 0"}}, {}, true, true, false, false, false},
        {"python3 only", {{"python3", "exit 0"}}, {}, true, false, true, false, false},
        {"python says nothing useful", {{"python", "echo 'Python'"}}, {}, true, false, false, false, false},
        {"python not executable", {{"python", "-"}}, {}, false, false, false, false, false},
        {"nothing", {}, {}, false, false, false, false, false},
        {"sh without execute permission before a real one", {{"sh", "-"}}, {{"sh", "exit 0"}}, false, false, false, true,
         false},
        {"sh without execute permission only", {{"sh", "-"}}, {}, false, false, false, false, false},
        {"powershell", {{"powershell", "exit 1"}}, {}, false, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fakes fakes;
        // Made for each case, even one that puts nothing in it, so both folders on the search path
        // exist.
        const auto second = fakes.tmp / "bin2";
        std::filesystem::create_directories(second);
        auto place = [&](const std::filesystem::path& dir, const std::map<std::string, std::string>& programs) {
            for (const auto& [name, body] : programs) {
                // write is given a path below the temporary folder, hence the relative path. Mode
                // 0644 has no execute bit, so the search must pass over the file.
                if (body == "-") fakes.tmp.write(std::filesystem::relative(dir / name, fakes.tmp.path()), "exit 0\n", 0644);
                else write_script(dir, name, body);
            }
        };
        place(fakes.bin, c.fakes);
        place(second, c.second);
        auto state = state_with(fakes.options(fakes.bin.string() + ":" + second.string()));
        auto check = [&](const char* name) { return results(state, std::string("zorv.env.") + name + "()"); };
        // A check returns one value, so results shows the absent second one as nil.
        auto answer = [](bool value) { return std::string("1:") + (value ? "true" : "false") + "|nil"; };
        EXPECT_EQ(check("has_python"), answer(c.python));
        EXPECT_EQ(check("has_python2"), answer(c.python2));
        EXPECT_EQ(check("has_python3"), answer(c.python3));
        EXPECT_EQ(check("has_sh"), answer(c.sh));
        EXPECT_EQ(check("has_powershell"), answer(c.powershell));
    }
}

// Only the probe's standard output counts; each fallback of has_python probes again.
TEST(EnvInterpreters, HasPythonProbesOncePerFallback) {
    Fakes fakes;
    // The python fake adds a line here each time it runs, so the file counts the probes. The
    // checks below depend on their order because the lines add up.
    const auto calls = fakes.tmp / "calls";
    fakes.program("python3", "exit 0");
    // Major version 4 is neither 2 nor 3, so a probe that does run cannot make a version check
    // true.
    fakes.program("python", "echo \"$*\" >> '" + calls.string() + "'; echo 'Python 4.0'");
    auto state = state_with(fakes.options());
    // python itself is found: no probe.
    EXPECT_EQ(results(state, "zorv.env.has_python()"), "1:true|nil");
    // The log is created by the fake's first run, so its absence proves that python was found but
    // not started.
    EXPECT_FALSE(std::filesystem::exists(calls));
    EXPECT_EQ(results(state, "zorv.env.has_python2()"), "1:false|nil");
    // There is no python2 program, so python was asked once, with --version as its one argument.
    EXPECT_EQ(support::testing::slurp(calls), "--version\n");
    // python3 is found: no probe for it.
    EXPECT_EQ(results(state, "zorv.env.has_python3()"), "1:true|nil");
    // Still a single line: has_python3 added no run of its own.
    EXPECT_EQ(support::testing::slurp(calls), "--version\n");
}

// The number is the second word up to its first dot: "Python 3.11.2" gives "3.11.2", then "3",
// then 3. One plus sign and leading zeros are accepted. The whole text must be UTF-8, even after
// the number.
TEST(EnvInterpreters, PythonMajorVersionOfTheProbesOutput) {
    // An empty optional means that no version could be read. The largest value is 4294967295; one
    // more gives no value instead of wrapping round to 0.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"Python 3.11.2\n", 3},
        {"Python 2.7.18", 2},
        {"Python 3", 3},
        {"  Python\t\t+3.8.10  ", 3},
        {"Python\xe2\x80\x83" "10.0", 10},          // split at Unicode white space (U+2003)
        {"Python 4294967295.1", 4294967295u},
        {"Python 4294967296.1", std::nullopt},       // overflow
        {"Python 007", 7},
        {"Python", std::nullopt},
        {"", std::nullopt},
        {"Python .1", std::nullopt},                 // an empty part
        {"Python +", std::nullopt},
        {"Python ++3", std::nullopt},
        {"Python -3", std::nullopt},
        {"Python 3a.1", std::nullopt},
        {"Python \xd9\xa3.1", std::nullopt},          // a digit, but not an ASCII one
        {"Python 3.11 \xff", std::nullopt},           // not UTF-8
        {"3.11.2 Python", std::nullopt},
    };
    for (const auto& [text, major] : cases) EXPECT_EQ(response::env::shells::python_major(text), major) << text;
}

// While it lives, orphans of this process's children come to this process,
// so a test sees how a background job of a child ended.
class EnvSubreaper {
public:
    // Without this flag an orphan goes to another subreaper or to init, and waitpid in this
    // process could not report how it ended.
    EnvSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // Clears the flag for the whole process, so no second instance may be alive at this point.
    ~EnvSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    // A copy's destructor would clear the flag while the original still relies on it.
    EnvSubreaper(const EnvSubreaper&) = delete;
    EnvSubreaper& operator=(const EnvSubreaper&) = delete;
};

std::vector<pid_t> written_pids(const std::filesystem::path& file) {
    std::vector<pid_t> pids;
    // No file means the child did not get as far as writing; the empty list then fails the
    // caller's size check.
    if (!std::filesystem::exists(file)) return pids;
    std::istringstream in(support::testing::slurp(file));
    // Reads numbers parted by white space and stops at the end of the text or at the first word
    // that is not a number.
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// Polls up to 300 times with 10 ms between, about 3 seconds, so a job that survived gives an empty
// result instead of blocking the test.
std::optional<int> adopted_status(pid_t pid) {
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the process runs and its pid once it has ended,
        // which also reaps it.
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        // An error such as ECHILD, when pid is not a child of this process, will not change by
        // waiting; an interrupted call is tried again.
        if (got < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// A stop 200 ms into a child that never ends (with a background job holding
// its pipes) ends the call within a second: the child's group is killed and
// the call raises the run's stop error, returning nothing, even under pcall.
TEST(EnvRun, AStopKillsTheChildsGroupAndRaisesTheStopError) {
    for (const char* what : {"run", "run with a table", "run_python", "run_powershell"}) {
        for (const bool by_flag : {false, true}) {
            SCOPED_TRACE(std::string(what) + (by_flag ? ", stopped by the flag" : ", stopped by the token"));
            Fakes fakes;
            const auto pid_file = fakes.tmp / "pids";
            // The shell writes its own pid and then the background job's, so the file has a fixed
            // order. exec keeps the shell's pid, so the first number still names the child that
            // the call started.
            const std::string body =
                "echo $$ >> '" + pid_file.string() + "'; sleep 1000 & echo $! >> '" + pid_file.string() +
                "'; exec sleep 1000";
            fakes.program("python", body);
            fakes.program("powershell", body);
            // Lua's long brackets take the body without escaping its quotes; this works as long as
            // the body holds no "]]". The two run calls give the body to a real sh, and the other
            // two start the fakes that hold it.
            const std::map<std::string, std::string> calls = {
                {"run", "zorv.env.run('sh', '-c', [[" + body + "]])"},
                {"run with a table", "zorv.env.run({'sh', '-c', [[" + body + "]]})"},
                {"run_python", "zorv.env.run_python('1')"},
                {"run_powershell", "zorv.env.run_powershell('1')"},
            };
            const std::string call = calls.at(what);
            std::stop_source stop;
            std::atomic<bool> interrupt{false};
            // The system folders supply the sh that the two run calls start.
            auto options = fakes.options(fakes.bin.string() + ":/usr/bin:/bin");
            options.stop = stop.get_token();
            // The state gets the flag's address, so interrupt is declared before the state and
            // outlives it.
            options.interrupt = &interrupt;
            // The two ways of stopping are told apart by their text: the flag is given this
            // message, while the token's runs expect RUN_TIME_EXCEEDED.
            if (by_flag) options.stop_message = "interrupted";
            auto state = state_with(std::move(options));
            // Must be in place before the call, because the background job loses its parent while
            // the call is still running.
            EnvSubreaper adopt;
            std::jthread stopper([&] {
                // Gives the child time to start and to write both pids before it is killed.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (by_flag) interrupt = true;
                else stop.request_stop();
            });
            const auto start = Clock::now();
            // An ordinary error would be caught by pcall and after would be set to "false...". The
            // stop error goes through pcall and ends the chunk, so the assignment is not reached.
            const std::string failure =
                outcome(state, std::string("local ok, a, b = pcall(function() return ") + call +
                                   " end)\nafter = tostring(ok) .. tostring(a) .. tostring(b)");
            const double took = seconds_since(start);
            stopper.join();
            // The 200 ms before the stop plus one second for the kill and the return.
            EXPECT_LT(took, 1.2);
            EXPECT_THAT(failure, HasSubstr(by_flag ? "interrupted" : response::RUN_TIME_EXCEEDED));
            // lua_getglobal pushes the value as well as returning its type, hence the pop that
            // follows.
            EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
            lua_pop(state.get(), 1);
            const auto pids = written_pids(pid_file);
            // Ends the test here if a pid is missing, since both entries are indexed below.
            ASSERT_EQ(pids.size(), 2u);
            // Signal 0 just asks whether the pid exists. A child that was killed but not waited
            // for would still exist, so -1 shows that the call also collected it.
            EXPECT_EQ(::kill(pids[0], 0), -1) << "the child is reaped";
            const auto status = adopted_status(pids[1]);
            ASSERT_TRUE(status.has_value()) << "the background job did not end";
            // sleep 1000 cannot have finished by now, and SIGKILL tells the group's kill from an
            // end by a closed pipe or a hangup.
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
        }
    }
}

// The probe of has_python2/has_python3 is a child like any other.
TEST(EnvInterpreters, AStopDuringThePythonProbeRaisesTheStopError) {
    Fakes fakes;
    // No python3 is placed, so has_python3 must fall back to asking python, which then does not
    // answer.
    fakes.program("python", "exec sleep 1000");
    std::stop_source stop;
    auto options = fakes.options();
    options.stop = stop.get_token();
    auto state = state_with(std::move(options));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const auto start = Clock::now();
    // The cut-off probe must not be read as "no python 3": the check raises instead of returning
    // false, so after stays unset.
    EXPECT_THAT(outcome(state, "after = zorv.env.has_python3()"), HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_LT(seconds_since(start), 1.2);
    EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
    lua_pop(state.get(), 1);
}

}  // namespace env_shells_test
