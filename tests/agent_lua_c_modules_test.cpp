// The built agent's scripts load no Lua C module: a real shared object that
// leaves a marker when loaded is planted as x.so in the script's working
// directory and in the first folder of Lua's old default C path
// (/usr/local/lib/lua/5.3/, on a tmpfs in the namespace), the environment
// names a C path, and the script asks for it through package.loadlib and
// require. Under the emulator (a 32-bit agent cannot load a 64-bit object,
// but would still open it) the emulator's system-call trace shows no open of
// x.so either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <sstream>
#include <string>

#include "support/testing/agent_under_test.hpp"
#include "tests/e2e_scene.hpp"

namespace agent_lua_c_modules_test {

using namespace e2e;

constexpr const char* OLD_C_FOLDER = "/usr/local/lib/lua/5.3";

const std::string C_MODULE_SCRIPT = R"(local function show(...)
  local t = table.pack(...)
  for i = 1, t.n do t[i] = tostring(t[i]) end
  zorv.out(table.concat(t, '|'))
end
show('cpath', package.cpath == '', #package.searchers)
show(package.loadlib(DIR .. '/x.so', '*'))
show(package.loadlib(OLD .. '/x.so', 'luaopen_x'))
show(pcall(require, 'x'))
package.cpath = OLD .. '/?.so;./?.so'
show(pcall(require, 'x'))
)";

const std::string NO_DYNAMIC = "nil|dynamic libraries not enabled; check your Lua installation|absent";

// The lines of `text` that name x.so in an open call of the emulator's trace.
std::string opens_of_x_so(const std::string& text) {
    std::istringstream in(text);
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.find("open") != std::string::npos && line.find("x.so") != std::string::npos) found += line + "\n";
    return found;
}

TEST(AgentLuaCModules, NoCModuleIsOpenedFromTheWorkingDirectoryOrTheOldCPath) {
    Scene scene;
    const std::string dir = scene.folder.dir().native();
    fs::copy_file(ZORV_LUA_MARKER_MODULE, scene.path("x.so"));
    scene.folder.write("c_modules.lua",
                       "local DIR, OLD = '" + dir + "', '" + OLD_C_FOLDER + "'\n" + C_MODULE_SCRIPT);
    // The old C folder on a tmpfs of this namespace only, the object in it.
    scene.inside.push_back([] {
        if (::mount("tmpfs", "/usr/local/lib", "tmpfs", 0, "mode=0755") != 0) return;
        std::error_code ec;
        fs::create_directories(OLD_C_FOLDER, ec);
        fs::copy_file(ZORV_LUA_MARKER_MODULE, fs::path(OLD_C_FOLDER) / "x.so", ec);
    });
    rig::AgentRun run{.args = {"--run", "{dir}/c_modules.lua"}, .cwd = scene.folder.dir()};
    run.env = {"LUA_CPATH=./?.so", "LUA_CPATH_5_3=./?.so;" + std::string(OLD_C_FOLDER) + "/?.so"};
    if (support::testing::agent_emulated()) run.env.push_back("QEMU_STRACE=1");
    const auto o = start(scene, run, [] {
        std::string problems;
        const fs::path planted = fs::path(OLD_C_FOLDER) / "x.so";
        if (!fs::exists(planted)) problems += "x.so was not planted in " + std::string(OLD_C_FOLDER) + "\n";
        if (fs::exists(planted.native() + ".loaded")) problems += "loaded: " + planted.native() + "\n";
        return problems;
    });
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0) << o->run.out << o->run.err.substr(0, 4000);
    EXPECT_EQ(o->extra, "");
    EXPECT_FALSE(fs::exists(scene.path("x.so.loaded"))) << "x.so in the working directory was loaded";
    const std::string& out = o->run.out;
    EXPECT_TRUE(out.starts_with("cpath|true|2\n" + NO_DYNAMIC + "\n" + NO_DYNAMIC + "\nfalse|module 'x' not found:"))
        << out;
    // Both requires fail, and no message names a C module file.
    std::size_t failures = 0;
    for (std::size_t at = 0; (at = out.find("false|module 'x' not found:", at)) != std::string::npos; ++at) ++failures;
    EXPECT_EQ(failures, 2u) << out;
    EXPECT_EQ(out.find(".so"), std::string::npos) << out;
    if (support::testing::agent_emulated()) {
        // The trace is there (it names the script), and opens no x.so.
        EXPECT_NE(o->run.err.find("c_modules.lua"), std::string::npos) << "no system-call trace on standard error";
        EXPECT_EQ(opens_of_x_so(o->run.err), "");
    }
}

}  // namespace agent_lua_c_modules_test
