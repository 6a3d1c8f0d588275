// The built agent listing real trees through `--run`: thousands of
// directories under a low descriptor limit, an unreadable directory read as
// an unprivileged user, and a bind-mount loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;

// Runs `code` (with the global `root` set to `root`) through `--run`;
// absent when the namespace rig is not allowed here.
std::optional<Outcome> run_listing(Scene& scene, const std::string& root, const std::string& code,
                                   bool as_root = true) {
    scene.folder.write("fs.lua", "local root = [==[" + root + "]==]\n" + code);
    return start(scene, {.args = {"--run", "{dir}/fs.lua"},
                         .as_root = as_root,
                         .timeout = std::chrono::milliseconds(60000)});
}

// Sorted listings of both kinds, one line per entry below the root.
const std::string SHOW_BOTH = R"(
local function show(title, entries)
  table.sort(entries)
  print(title .. ": " .. table.concat(entries, " "))
end
local t = {}
for _, e in ipairs(zorv.fs.ls(root, {"recurse"})) do
  t[#t + 1] = e:path():sub(#root + 2) .. (e:is_dir() and "/" or "")
end
show("ls", t)
t = {}
local it = zorv.fs.ls_stream(root, {"recurse"})
for e in function() return it:next() end do t[#t + 1] = e:path():sub(#root + 2) end
show("stream", t)
)";

TEST(AgentFsListing, ThreeThousandDirectoriesUnderADescriptorLimitOf256) {
    support::testing::TempDir tree;
    ::chmod(tree.path().c_str(), 0755);
    for (int i = 0; i < 3000; ++i) {
        std::string name = "s";
        name += std::to_string(i);
        name += "/f";
        tree.write(name, "x");
    }
    Scene scene;
    // As `prlimit --nofile=256` around the agent: the limit is inherited.
    scene.inside.push_back([] {
        const rlimit limit{256, 256};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    const auto o = run_listing(scene, tree.path().native(), R"lua(
local function descriptors() return #zorv.fs.ls("/proc/self/fd") end
local before = descriptors()
local streamed, it = 0, zorv.fs.ls_stream(root, {"recurse"})
while it:next() do streamed = streamed + 1 end
local listed = 0
for _, e in ipairs(zorv.fs.ls(root, {"recurse"})) do
  if e:is_file() then listed = listed + 1 end
end
local limits = io.open("/proc/self/limits")
local limit = limits:read("a"):match("Max open files%s+(%d+)")
limits:close()
print(streamed, listed, descriptors() - before, limit)
)lua");
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_FALSE(o->run.timed_out);
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    EXPECT_EQ(o->run.out, "3000\t3000\t0\t256\n") << o->run.err;
}

TEST(AgentFsListing, AnUnreadableDirectoryIsListedWithNothingBelowIt) {
    support::testing::TempDir tree;
    ::chmod(tree.path().c_str(), 0755);
    tree.write("closed/f", "x");
    tree.write("open/g", "y");
    ::chmod((tree / "open").c_str(), 0755);
    ::chmod((tree / "closed").c_str(), 0);
    Scene scene;
    // Root reads a mode 000 directory: the agent runs as uid 65534 here.
    const auto o = run_listing(scene, tree.path().native(), SHOW_BOTH, ::geteuid() != 0);
    ::chmod((tree / "closed").c_str(), 0755);
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    EXPECT_EQ(o->run.out, "ls: closed/ open/ open/g\nstream: open/g\n") << o->run.err;
    EXPECT_EQ(o->run.err, "");
}

TEST(AgentFsListing, ABindMountLoopIsListedOnceAndNotEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root in the namespace rig";
    support::testing::TempDir tree;
    ::chmod(tree.path().c_str(), 0755);
    tree.write("f", "x");
    tree.write("sub/g", "y");
    fs::create_directories(tree / "sub/mnt");
    Scene scene;
    // The tree mounted inside itself, in the rig's private mount namespace.
    const std::string root = tree.path().native();
    scene.inside.push_back([root] { ::mount(root.c_str(), (root + "/sub/mnt").c_str(), nullptr, MS_BIND, nullptr); });
    const auto o = run_listing(scene, root, "print(zorv.fs.is_file(root .. '/sub/mnt/sub/g'))\n" + SHOW_BOTH);
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_FALSE(o->run.timed_out);
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    // The first line shows the loop is there.
    EXPECT_EQ(o->run.out, "true\nls: f sub/ sub/g sub/mnt/\nstream: f sub/g\n") << o->run.err;
}

}  // namespace
