// The agent under test (support/testing/agent_under_test.hpp) beside this
// tree's own build: one fixture file hashed by both gives the same survey
// line, the executable installs a byte-identical copy of itself and removes
// it again, it starts as the unprivileged user with no PATH exactly as this
// build does, and how long a service start takes to log "Agent has started".
// With ZORV_AGENT_EXE unset both builds are the same file; the checks against
// the digest tools and the golden line still hold then.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compressor/compressor.hpp"
#include "support/command.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/tar_members.hpp"
#include "tests/e2e_scene.hpp"
#include "tests/rig/survey_parts.hpp"

namespace {

using namespace e2e;
using ::testing::HasSubstr;

constexpr const char* NS_SKIP = "the namespace rig needs mount and UTS namespaces (root)";

const fs::path NATIVE_AGENT = ZORV_NATIVE_AGENT_EXE;

// Seven bytes whose entropy shows in the last bit of a double: x87 excess
// precision gives another JSON number than SSE2 arithmetic.
const std::string LAST_BIT_BYTES = std::string("\x00\x01\x01\x01\x01\x01\x01", 7);
constexpr const char* FIXTURE_PATH = "/opt/zorv-fixture/last-bit.bin";

// The builds a case runs: this tree's agent, and the agent under test when it
// is another file.
std::vector<std::pair<std::string, fs::path>> builds() {
    std::vector<std::pair<std::string, fs::path>> out{{"native", NATIVE_AGENT}};
    if (fs::path(support::testing::agent_exe()) != NATIVE_AGENT)
        out.emplace_back("under test", support::testing::agent_exe());
    return out;
}

std::string builds_digest(const std::string& tool, const fs::path& path) {
    auto out = support::run_command({tool, "--", path.native()});
    if (!out || out->exit_code() != 0) return "(" + tool + " failed)";
    return out->out.substr(0, out->out.find(' '));
}

// ssdeep's own text for the file (its output: a header line, then "hash,\"path\"").
std::string ssdeep_of(const fs::path& path) {
    auto out = support::run_command({"ssdeep", "-s", path.native()});
    if (!out || out->exit_code() != 0) return "(ssdeep failed)";
    const auto start = out->out.find('\n');
    const auto comma = out->out.find(',', start);
    if (start == std::string::npos || comma == std::string::npos) return "(ssdeep printed " + out->out + ")";
    return out->out.substr(start + 1, comma - start - 1);
}

// The line with the two fields that differ from run to run (the time the
// item was found and the instance id derived from it) replaced by markers.
std::string without_run_fields(std::string line) {
    for (const auto& [key, marker] : {std::pair<std::string, std::string>{"\"foundOn\":\"", "@FOUND_ON@"},
                                      {"\"instanceId\":\"", "@INSTANCE_ID@"}}) {
        const auto at = line.find(key);
        if (at == std::string::npos) continue;
        const auto value = at + key.size();
        const auto end = line.find('"', value);
        if (end != std::string::npos) line.replace(value, end - value, marker);
    }
    return line;
}

// The artifact line (the raw JSON text) of a stand-alone survey whose only
// item is an extension's artifact naming the fixture file.
std::optional<std::string> fixture_artifact_line(const fs::path& exe) {
    Scene scene(exe);
    const fs::path work = scene.folder.scratch() / "work", tmp = scene.folder.scratch() / "tmp";
    fs::create_directories(work);
    fs::create_directories(tmp);
    scene.inside.push_back([] { write_file(FIXTURE_PATH, LAST_BIT_BYTES); });
    const auto extension = scene.folder.write("items.lua", std::string("local a = zorv.survey.artifact()\n"
                                                                       "a:exe('") +
                                                               FIXTURE_PATH + "')\nzorv.survey.add(a)\n");
    rig::AgentRun run{.args = {"--extension", extension.native(), "survey", "--only-extensions"},
                      .env = {"TMPDIR=" + tmp.native()}};
    run.cwd = work;
    run.timeout = std::chrono::seconds(120);
    const auto o = start(scene, run);
    if (!o) return std::nullopt;
    EXPECT_FALSE(o->run.timed_out);
    EXPECT_EQ(o->run.status, 0) << o->run.err << scene.logs();
    std::vector<std::string> lines;
    for (const auto& [name, bytes] : support::testing::tar_members(slurp(work / "HostSurvey.tar"))) {
        const auto part = rig::part_name(name);
        if (!part || part->kind != "artifact") continue;
        auto text = compressor::decompress(std::string_view(bytes));
        EXPECT_TRUE(text.has_value()) << name << " is not gzip";
        if (!text) continue;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    return lines.empty() ? std::string() : lines.front();
}

TEST(AgentBuilds, OneFixtureFileHashesByteIdenticallyInBothBuilds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-alone survey needs root";
    support::testing::TempDir tmp;
    const fs::path fixture = tmp.write("last-bit.bin", LAST_BIT_BYTES);
    std::map<std::string, std::string> line_of;
    for (const auto& [name, exe] : builds()) {
        SCOPED_TRACE(name);
        const auto line = fixture_artifact_line(exe);
        if (!line) GTEST_SKIP() << NS_SKIP;
        line_of[name] = *line;
        const json artifact = json::parse(*line, nullptr, false);
        ASSERT_FALSE(artifact.is_discarded()) << *line;
        EXPECT_EQ(artifact.value("path", ""), FIXTURE_PATH);
        EXPECT_EQ(artifact.value("md5", ""), builds_digest("md5sum", fixture));
        EXPECT_EQ(artifact.value("sha1", ""), builds_digest("sha1sum", fixture));
        EXPECT_EQ(artifact.value("sha256", ""), builds_digest("sha256sum", fixture));
        EXPECT_EQ(artifact.value("ssdeep", ""), ssdeep_of(fixture));
        EXPECT_EQ(artifact.value("size", std::uint64_t{0}), LAST_BIT_BYTES.size());
        // The whole line as the 64-bit build writes it, its entropy (bits per
        // byte) the shortest text that reads back that build's double.
        EXPECT_EQ(without_run_fields(*line) + "\n", slurp(fs::path(ZORV_E2E_DATA_DIR) / "hashing" / "last_bit_artifact.json"));
    }
    if (line_of.size() == 2) {
        EXPECT_EQ(without_run_fields(line_of["under test"]), without_run_fields(line_of["native"]));
    }
}

unsigned mode_bits(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffu;
}

std::string octal(unsigned mode) {
    std::ostringstream out;
    out << std::oct << mode;
    return out.str();
}

// An unattended installation by the agent under test (systemd): the installed
// executable is byte for byte the file under test with the copy's mode, the
// configuration is private; then the same executable uninstalls it. Under the
// emulator each of these starts goes through the kernel's binfmt handler.
TEST(AgentBuilds, InstallsAByteIdenticalCopyOfItselfAndUninstallsIt) {
    Scene scene;
    const std::string under_test = slurp(support::testing::agent_exe());
    const fs::path copy = scene.folder.exe();
    const fs::path fakes = scene.host.fakes_dir();
    const std::string installed = std::string(INSTALLED_DIR) + "/agent.exe";
    const std::string config = std::string(INSTALLED_DIR) + "/config.toml";
    const auto o = start(scene, {.args = {"--url", "{refused}", "--no-verify"}}, [&] {
        std::string failures, uninstall_out;
        if (!fs::exists(installed) || !fs::exists(config) || !fs::exists(UNIT_PATH))
            return std::string("not installed\n");
        if (slurp(installed) != under_test) failures += "the installed executable differs from the file under test\n";
        if (mode_bits(installed) != mode_bits(copy))
            failures += "installed mode " + octal(mode_bits(installed)) + ", the copy's " + octal(mode_bits(copy)) + "\n";
        if (mode_bits(config) != 0600) failures += "config.toml mode " + octal(mode_bits(config)) + "\n";
        support::testing::Child uninstall(copy.native(), {copy.native(), "--uninstall"},
                                          support::testing::ChildOptions{{"PATH=" + fakes.native(), "HOME=/"}, true});
        uninstall.close_stdin();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (auto line = uninstall.next_line(deadline)) uninstall_out += *line + "\n";
        const auto status = uninstall.wait_for_exit(deadline);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            failures += "--uninstall ended with wait status " + (status ? std::to_string(*status) : "none") + "\n";
        for (const std::string& gone : {std::string(INSTALLED_DIR), std::string(UNIT_PATH)})
            if (fs::exists(gone)) failures += gone + " is still there after --uninstall\n";
        return failures.empty() ? failures : failures + "--uninstall printed:\n" + uninstall_out;
    });
    if (!o) GTEST_SKIP() << NS_SKIP;
    EXPECT_EQ(o->run.status, 0) << o->run.out << o->run.err;
    EXPECT_THAT(o->run.out, HasSubstr("Installing agent..."));
    EXPECT_EQ(o->extra, "");
    const auto calls = systemctl_calls(scene.host);
    const auto started = std::find(calls.begin(), calls.end(), "systemctl start ZORVAgent");
    const auto stopped = std::find(calls.begin(), calls.end(), "systemctl stop ZORVAgent");
    EXPECT_TRUE(started != calls.end() && stopped != calls.end() && started < stopped)
        << ::testing::PrintToString(calls);
    EXPECT_THAT(scene.logs(), HasSubstr("Uninstalling agent..."));
}

// Starts that need no root and no PATH: the copy runs as uid 65534 with PATH
// empty, and ends as this tree's build ends.
TEST(AgentBuilds, StartsAsTheUnprivilegedUserWithAnEmptyPathAsTheNativeBuildDoes) {
    struct StartCase {
        std::vector<std::string> args;
        int status;
        std::string out_has, err_has;
    };
    const std::vector<StartCase> cases = {
        {{"-V"}, 0, "DIZ Oruzi 2.2.1\n", ""},
        {{"survey", "--help"}, 0, "Usage:", ""},
        {{}, 0, ADMIN_MESSAGE, ""},
        {{"--service"}, 1, "", "Error: NotAdmin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::map<std::string, rig::AgentResult> result_of;
        for (const auto& [name, exe] : builds()) {
            SCOPED_TRACE(name);
            Scene scene(exe);
            const auto o = start(scene, {.args = c.args, .as_root = false, .path = ""});
            if (!o) GTEST_SKIP() << NS_SKIP;
            EXPECT_FALSE(o->run.timed_out);
            EXPECT_EQ(o->run.status, c.status) << "out: " << o->run.out << "\nerr: " << o->run.err;
            EXPECT_THAT(o->run.out, HasSubstr(c.out_has));
            EXPECT_THAT(o->run.err, HasSubstr(c.err_has));
            // The copy's own folder differs between the scenes.
            rig::AgentResult r = o->run;
            for (std::string* text : {&r.out, &r.err})
                for (std::size_t at; (at = text->find(scene.folder.dir().native())) != std::string::npos;)
                    text->replace(at, scene.folder.dir().native().size(), "{dir}");
            result_of[name] = r;
        }
        if (result_of.size() == 2) {
            EXPECT_EQ(result_of["under test"].status, result_of["native"].status);
            EXPECT_EQ(result_of["under test"].out, result_of["native"].out);
            EXPECT_EQ(result_of["under test"].err, result_of["native"].err);
        }
    }
}

// How long a service start takes from exec to "Agent has started" in its log,
// the median of five starts of each build; printed for the README, with no
// bound (under the emulator it says nothing about a 32-bit host).
TEST(AgentBuilds, StartUpTimeToAgentHasStarted) {
    for (const auto& [name, exe] : builds()) {
        std::vector<double> seconds;
        for (int i = 0; i < 5; ++i) {
            Scene scene(exe);
            const auto o = start(scene, {.args = {"--service", "--no-install"},
                                         .timeout = std::chrono::seconds(60),
                                         .stop_at_log = "Agent has started"});
            if (!o) GTEST_SKIP() << NS_SKIP;
            ASSERT_TRUE(o->run.stopped) << name << ": status " << o->run.status << "\n" << o->run.err;
            seconds.push_back(o->run.seconds);
        }
        std::sort(seconds.begin(), seconds.end());
        const long ms = std::lround(seconds[seconds.size() / 2] * 1000);
        const std::string label = name == "native" ? "native" : support::testing::agent_emulated() ? "emulated" : "under test";
        ::testing::Test::RecordProperty("start_up_ms_" + std::string(label == "under test" ? "under_test" : label),
                                        std::to_string(ms));
        std::cout << "start-up to \"Agent has started\" (" << label << ", median of 5): " << ms << " ms\n";
    }
}

}  // namespace
