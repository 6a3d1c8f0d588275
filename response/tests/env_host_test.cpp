// zorv.env's run and host part: the table's fifteen functions, the run
// context's texts, the platform flags, and the OS description over a fixture
// root (os-release under its prefix, fake commands as the whole search path),
// gathered anew at each call with the run locked.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_types/host_info.hpp"
#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"

namespace env_host_test {

using response::ExtensionRun;
using response::ExtensionRunHandle;
using response_testing::global_text;
using response_testing::outcome;
using support::testing::TempDir;
using support::testing::write_script;

// tostring of each expression, joined by "|", or "script failed: " + the outcome.
std::string values(response::LuaState& state, const std::string& expressions) {
    // table.pack keeps the count in r.n, so nil results in the middle or at the end are not lost,
    // and tostring makes them "nil" before table.concat, which refuses nil. A call placed last
    // adds all its results: a failing pcall gives "false|" and its message.
    const std::string failure = outcome(state, "local r = table.pack(" + expressions +
                                                   ")\nfor i = 1, r.n do r[i] = tostring(r[i]) end\n"
                                                   "result = table.concat(r, '|', 1, r.n)");
    // `result` is read only after success. The prefix makes a failed script differ from the
    // expected text, so its message shows up in the test's output.
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

// The comparison is exact, so adding, removing or renaming a function in the table means changing
// this text. pairs has no fixed order, hence the sort. It sorts names with ":function" already
// attached, which puts has_python2 before has_python, since "2" comes before ":".
TEST(EnvTable, HoldsTheRunAndHostFunctionsAndTheShellFunctions) {
    auto state = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}});
    const std::string failure = outcome(state, "local k = {}\nfor n, v in pairs(zorv.env) do k[#k + 1] = n .. ':' .. "
                                               "type(v) end\ntable.sort(k)\nresult = table.concat(k, ',')");
    // Stops here on failure, as `result` would not have been set.
    ASSERT_EQ(failure, "");
    EXPECT_EQ(global_text(state, "result"),
              "authenticator:function,has_powershell:function,has_python2:function,has_python3:function,"
              "has_python:function,has_sh:function,host_info:function,is_linux:function,is_macos:function,"
              "is_windows:function,os:function,run:function,run_powershell:function,run_python:function,"
              "scan_id:function");
}

TEST(EnvContext, ScanIdAndAuthenticatorComeFromTheRunOrAreEmpty) {
    // The context is filled before the run is moved into its handle; afterwards this variable no
    // longer holds the run.
    ExtensionRun run;
    run.context.scan_id = "scan-42";
    run.context.authenticator = "token \xc3\xa9";
    auto with_values = response_testing::runtime_state(ExtensionRunHandle{std::move(run)});
    EXPECT_EQ(values(with_values, "zorv.env.scan_id(), zorv.env.authenticator('ignored')"), "scan-42|token \xc3\xa9");
    auto without = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}});
    // Two empty strings joined leave just the separator. A nil would have shown as "nil".
    EXPECT_EQ(values(without, "zorv.env.scan_id(), zorv.env.authenticator()"), "|");
    // tostring hides the type, so it is asked for separately.
    EXPECT_EQ(values(without, "type(zorv.env.scan_id())"), "string");
}

TEST(EnvContext, PlatformFlags) {
    auto state = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}});
    // The expected flags are those of a Linux host. The extra argument to is_macos must not
    // matter.
    EXPECT_EQ(values(state, "zorv.env.is_linux(), zorv.env.is_windows(), zorv.env.is_macos(1)"), "true|false|false");
}

// A fixture root and its own command folder as the whole search path.
struct FixtureHost {
    // Everything the options point at lives in this folder, so the tests declare the host before
    // the state that uses it, and the state is destroyed first.
    TempDir dir;
    response::StateOptions options;
    FixtureHost() {
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_directories(dir / "root");
        options.host.root.prefix = dir / "root";
        options.host.root.search_path = (dir / "bin").string();
    }
    // Writes to disk only, so a test may call it again later to change what the next description
    // finds.
    void os_release(std::string_view text) const { dir.write("root/etc/os-release", text); }
    // The body is what the fake command runs; what it echoes stands for the real command's output.
    void command(const std::string& name, const std::string& body) const { write_script(dir / "bin", name, body); }
};

// The host name is expected from the machine running the test, not from the fixture. It is
// lowercased, and an absent name becomes "nil" to match what tostring gives in values().
std::string system_host_name() {
    auto name = agent_types::system_host_name();
    return name ? support::to_lower(*name) : std::string("nil");
}

// The OS text is PRETTY_NAME, not NAME, followed by the bitness taken from uname, here aarch64
// giving "64-bit". From "web01.Example.ORG" the domain is the part after the first dot in lower
// case; "web01" is not used as the host name.
TEST(EnvHost, OsAndHostInfoDescribeTheFixtureHost) {
    FixtureHost host;
    host.os_release("PRETTY_NAME=\"Debian GNU/Linux 11 (bullseye)\"\nNAME=\"Debian GNU/Linux\"\n");
    host.command("uname", "echo aarch64");
    host.command("hostname", "echo web01.Example.ORG");
    auto state = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}}, host.options);
    EXPECT_EQ(values(state, "zorv.env.os()"), "Debian GNU/Linux 11 (bullseye) 64-bit");
    EXPECT_EQ(values(state, "(function() local h = zorv.env.host_info() return h:os(), h:arch(), h:domain(), "
                            "h:hostname() end)()"),
              "Debian GNU/Linux 11 (bullseye) 64-bit|64-bit|example.org|" + system_host_name());
}

TEST(EnvHost, AbsentValuesAreNil) {
    FixtureHost host;  // no os-release, no commands
    // i686 is the 32-bit case; with no hostname command there is nothing to take a domain from.
    host.command("uname", "echo i686");
    auto state = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}}, host.options);
    EXPECT_EQ(values(state, "(function() local h = zorv.env.host_info() return h:arch(), h:domain() end)()"),
              "32-bit|nil");
}

// Each call gathers the description anew; an object keeps what it was given.
TEST(EnvHost, EachCallGathersAnewAndAnObjectIsNeverRefreshed) {
    FixtureHost host;
    // The unquoted value with a space is read up to the line end, giving "Arch Linux".
    host.os_release("NAME=Arch\nPRETTY_NAME=Arch Linux\n");
    host.command("uname", "echo x86_64");
    auto state = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}}, host.options);
    // Both names are Lua globals, so they survive into the script run below, after the file has
    // changed.
    ASSERT_EQ(outcome(state, "first = zorv.env.host_info() first_os = zorv.env.os()"), "");
    host.os_release("NAME=Foo\nPRETTY_NAME=\"Foo Linux 2\"\n");
    EXPECT_EQ(values(state, "first_os, first:os(), zorv.env.os(), zorv.env.host_info():os()"),
              "Arch Linux 64-bit|Arch Linux 64-bit|Foo Linux 2 64-bit|Foo Linux 2 64-bit");
}

TEST(EnvHost, MethodsNeedTheirObject) {
    FixtureHost host;
    auto state = response_testing::runtime_state(ExtensionRunHandle{ExtensionRun{}}, host.options);
    // The dot instead of a colon passes no object. pcall turns the error into two results, false
    // and the message.
    EXPECT_EQ(values(state, "pcall(function() return zorv.env.host_info().os() end)"),
              "false|error converting Lua missing argument to userdata");
    // io.stdout is a userdata too, but of another type, so this fails with a different message
    // than a missing object.
    EXPECT_EQ(values(state, "pcall(function() local h = zorv.env.host_info() return h.arch(io.stdout) end)"),
              "false|userdata is not expected type");
}

// The run stays locked while the description is gathered: a thread that
// takes the run's lock once the fake `uname` has started gets it only after
// that command (and the rest of the description) is done.
TEST(EnvHost, TheRunIsLockedWhileTheDescriptionIsGathered) {
    for (const char* call : {"zorv.env.os()", "zorv.env.host_info()"}) {
        SCOPED_TRACE(call);
        // A new folder for each call; marker files left from the first round would let the second
        // thread go too early.
        FixtureHost host;
        const auto started = host.dir / "started";
        const auto done = host.dir / "done";
        // The sleep between the two markers is the window in which the other thread asks for the
        // lock. Without the lock it would get in during those 0.3 seconds and find no `done` file.
        host.command("uname", "touch '" + started.string() + "'; sleep 0.3; touch '" + done.string() + "'; echo x86_64");
        // The state and the thread below must reach the same run through this handle, or they
        // would not compete for one lock.
        ExtensionRunHandle handle{ExtensionRun{}};
        auto state = response_testing::runtime_state(handle, host.options);
        std::atomic<bool> saw_done{false};
        // Lets the waiting thread leave if uname never starts; otherwise its loop, and the join,
        // would never end. In that case saw_done stays false and the test fails.
        std::atomic<bool> finished{false};
        std::jthread other([&] {
            while (!std::filesystem::exists(started) && !finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (finished) return;
            // The check is made while holding the lock, so it shows how far the command had come
            // when the lock was granted.
            handle.with([&](ExtensionRun&) { saw_done = std::filesystem::exists(done); });
        });
        EXPECT_EQ(outcome(state, std::string("local x = ") + call), "");
        finished = true;
        // Joined by hand because the jthread's own join comes at the end of the scope, after
        // saw_done has been read.
        other.join();
        EXPECT_TRUE(saw_done);
    }
}

}  // namespace env_host_test
