// The built agent with scripts that read their globals (`--run` with
// `--extension-globals`) and that add survey items (the stand-alone survey
// with `--extension`): what the user sees and what the archive holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compressor/compressor.hpp"
#include "support/command.hpp"
#include "support/testing/tar_members.hpp"
#include "tests/e2e_scene.hpp"
#include "tests/rig/survey_parts.hpp"

namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(AgentLuaGlobals, TheScriptRunnerReadsItsGlobalsFileByValue) {
    Scene scene;
    // The value of big is 2^63, one more than the largest signed 64-bit integer
    // (9223372036854775807). The script gets nil for it, not a wrapped or rounded number.
    scene.folder.write("globals.json", R"({"n": 5, "big": 9223372036854775808, "s": "web"})");
    // The second line takes the error message out of pcall with select(2, ...), so the type
    // mismatch is printed and the script goes on. The fourth shows that a global is not visible as
    // an argument. The last asks for a required value outside pcall, so its error ends the script.
    scene.folder.write("g.lua",
                       "zorv.out(math.type(zorv.global.number('n')))\n"
                       "zorv.out(tostring(select(2, pcall(zorv.global.string, 'n'))))\n"
                       "zorv.out(tostring(zorv.global('big')))\n"
                       "zorv.out(zorv.global.string('s') .. ' ' .. tostring(zorv.arg('s')))\n"
                       "zorv.global('none', true)\n");
    const auto o = start(scene, {.args = {"--run", "{dir}/g.lua", "--extension-globals", "{dir}/globals.json"},
                                 .timeout = std::chrono::milliseconds(20000)});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_FALSE(o->run.timed_out);
    // Status 1 comes from that last uncaught error; the four lines expected before "Lua Error: "
    // show that everything above it ran first.
    EXPECT_EQ(o->run.status, 1) << o->run.err;
    EXPECT_THAT(o->run.out, StartsWith("integer\n"
                                       "runtime error: Expected string found Integer\n"
                                       "nil\n"
                                       "web nil\n"
                                       "Lua Error: "));
    EXPECT_THAT(o->run.out,
                HasSubstr("Lua Error: callback error: runtime error: Required value \"none\" not available"));
    // The Lua error is expected on standard output with the script's own text, so standard error
    // stays empty.
    EXPECT_EQ(o->run.err, "");
}

std::string tool_digest(const std::string& tool, const std::string& path) {
    // The "--" keeps a path that starts with a dash from being read as an option. The tools print
    // the digest, then blanks and the path, so the text up to the first space is the digest.
    auto out = support::run_command({tool, "--", path});
    // This text can't equal a hex digest, so a tool that fails makes the comparison fail and names
    // itself in the message.
    if (!out || out->exit_code() != 0) return "(" + tool + " failed)";
    return out->out.substr(0, out->out.find(' '));
}

TEST(AgentSurveyExtensionItems, ALocalExtensionsArtifactReachesTheArchive) {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-alone survey needs root";
    Scene scene;
    const fs::path work = scene.folder.scratch() / "work", tmp = scene.folder.scratch() / "tmp";
    fs::create_directories(work);
    fs::create_directories(tmp);
    // The script's own asserts check the values the calls return. The time 08:30 at +0200 is 06:30
    // UTC, and the same moment is expected in the archive as 2021-06-01T06:30:00Z.
    const auto extension = scene.folder.write(
        "items.lua",
        "local a = zorv.survey.artifact()\n"
        "assert(a:exe('/bin/ls') == '/bin/ls')\n"
        "local when, err = a:executed('Tue, 01 Jun 2021 08:30:00 +0200')\n"
        "assert(when == '2021-06-01 06:30:00 UTC' and err == nil, tostring(when) .. ' ' .. tostring(err))\n"
        "a:params('-l')\n"
        "zorv.survey.add(a)\n"
        "local s = zorv.survey.autostart()\n"
        "s:location('from an extension') s:exe('/bin/ls')\n"
        "zorv.survey.add(s)\n");
    rig::AgentRun run{.args = {"--debug", "--extension", extension.native(), "survey", "--only-extensions"},
                      .env = {"TMPDIR=" + tmp.native()}};
    // The archive is read from this folder below, so the run has to work in it.
    run.cwd = work;
    run.timeout = std::chrono::seconds(120);
    const auto o = start(scene, run);
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    ASSERT_FALSE(o->run.timed_out);
    ASSERT_EQ(o->run.status, 0) << o->run.err << scene.logs();

    std::map<std::string, std::vector<json>> lines;  // kind -> its lines
    // Archive members that are not survey parts are skipped. The others are unpacked and read as
    // one JSON value per line, and parts of the same kind end up in one list.
    for (const auto& [name, bytes] : support::testing::tar_members(slurp(work / "HostSurvey.tar"))) {
        const auto part = rig::part_name(name);
        if (!part) continue;
        auto text = compressor::decompress(std::string_view(bytes));
        ASSERT_TRUE(text.has_value()) << name << " is not gzip";
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) lines[part->kind].push_back(json::parse(line));
    }
    // For a kind that never appeared, operator[] adds an empty list, so the size check fails
    // cleanly. It must be an ASSERT because element 0 is read next.
    ASSERT_EQ(lines["artifact"].size(), 1u) << "artifact lines";
    // The reference stays valid when lines["autostart"] is looked up later, since inserting into a
    // std::map moves no existing element.
    const json& artifact = lines["artifact"][0];
    EXPECT_EQ(artifact.value("path", ""), "/bin/ls");
    // The script set only the path, so the digests and the size are the agent's work; they are
    // compared with the system tools and the file system.
    EXPECT_EQ(artifact.value("md5", ""), tool_digest("md5sum", "/bin/ls"));
    EXPECT_EQ(artifact.value("sha256", ""), tool_digest("sha256sum", "/bin/ls"));
    EXPECT_EQ(artifact.value("size", std::uint64_t{0}), fs::file_size("/bin/ls"));
    EXPECT_EQ(artifact.value("executedOn", ""), "2021-06-01T06:30:00Z");
    EXPECT_EQ(artifact.value("params", ""), "-l");
    ASSERT_EQ(lines["autostart"].size(), 1u) << "autostart lines";
    EXPECT_EQ(lines["autostart"][0].value("place", ""), "from an extension");
    EXPECT_EQ(lines["autostart"][0].value("md5", ""), tool_digest("md5sum", "/bin/ls"));
    ASSERT_EQ(lines["extension"].size(), 1u);
    EXPECT_EQ(lines["extension"][0].value("success", false), true) << lines["extension"][0].dump();
}

}  // namespace
