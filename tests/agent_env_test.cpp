// The built agent running a script (`--run <file>`) against zorv.env: a
// program started with words of every kind, the empty command, the python
// checks over a fake `python` on PATH, and the host name and domain that the
// rig's UTS namespace and fake `hostname` fix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;

TEST(AgentEnv, RunsProgramsAndAnswersTheInterpreterAndHostChecks) {
    Scene scene;
    // PATH holds only the fakes: the real printf by a link, and a python 3.
    const auto printf_link = scene.host.fakes_dir() / "printf";
    ASSERT_EQ(::symlink("/usr/bin/printf", printf_link.c_str()), 0);
    scene.host.command("python", {.out = "Python 3.11.2\n"});
    scene.folder.write("env.lua",
                       "local o, e = zorv.env.run(\"printf\", \"%s|%s|%s\", 5, 2.5, -3) zorv.out(o .. \"/\" .. e)\n"
                       "local o2, e2 = zorv.env.run() zorv.out('[' .. o2 .. '] [' .. e2 .. ']')\n"
                       "zorv.out('python3 ' .. tostring(zorv.env.has_python3()))\n"
                       "zorv.out('python ' .. tostring(zorv.env.has_python()))\n"
                       "zorv.out('python2 ' .. tostring(zorv.env.has_python2()))\n"
                       "local h = zorv.env.host_info()\n"
                       "zorv.out(h:hostname() .. ' ' .. tostring(h:domain()) .. ' ' .. h:arch())\n");
    const auto o = start(scene, {.args = {"--run", "{dir}/env.lua"}, .timeout = std::chrono::milliseconds(20000)});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_FALSE(o->run.timed_out);
    EXPECT_EQ(o->run.status, 0) << o->run.out << o->run.err;
    EXPECT_EQ(o->run.out,
              "5|2.5|-3/\n"
              "[] [No application specified]\n"
              "python3 true\n"
              "python true\n"
              "python2 false\n"
              "zorv-e2e rig.test 64-bit\n");
    EXPECT_EQ(o->run.err, "");
    // python2 and python3 are not on PATH: their checks asked python itself.
    EXPECT_THAT(scene.host.commands(), ::testing::Contains("python --version"));
}

}  // namespace
