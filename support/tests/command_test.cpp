#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/command.hpp"
#include "support/testing/test_support.hpp"

using support::testing::TempDir;
using support::testing::write_script;

namespace {
support::HostRoot root_with_path(const std::string& path) {
    support::HostRoot root;
    root.search_path = path;
    return root;
}
}  // namespace

TEST(CommandRunner, CapturesBothOutputsAndStatus) {
    TempDir dir;
    write_script(dir / "bin", "fake", "echo out; echo err >&2; exit 3");
    auto r = support::run_command({"fake"}, root_with_path((dir / "bin").string()));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code(), 3);
}

TEST(CommandRunner, StandardInputIsDevNullAndNoDescriptorLeaks) {
    TempDir dir;
    write_script(dir / "bin", "fake", "cat; ls /proc/self/fd | wc -l");
    // A descriptor the parent holds without close-on-exec (a library may open
    // one) must still not reach the child.
    const int inheritable = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(inheritable, 3);
    auto r = support::run_command({"fake"}, root_with_path((dir / "bin").string()));
    ::close(inheritable);
    ASSERT_TRUE(r);
    // cat sees end of input at once; ls sees only 0, 1, 2 and its own directory descriptor.
    EXPECT_EQ(r->out, "4\n");
}

TEST(CommandRunner, DrainsLargeOutputsOnBothStreams) {
    TempDir dir;
    write_script(dir / "bin", "fake", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2");
    auto r = support::run_command({"fake"}, root_with_path((dir / "bin").string()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), 4194304u);
    EXPECT_EQ(r->err.size(), 4194304u);
}

TEST(CommandRunner, OutputPastTheLimitKillsTheChild) {
    auto r = support::run_command({"/bin/sh", "-c", "exec cat /dev/zero"}, support::HostRoot::real(), 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "command output exceeds the limit");
}

TEST(CommandRunner, SearchSkipsEmptyAndRelativeEntries) {
    TempDir dir;
    write_script(dir.path(), "planted", "echo planted");
    write_script(dir / "bin", "other", "echo other");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto r = support::run_command({"planted"}, root_with_path(":.:bin"));
    auto r2 = support::run_command({"other"}, root_with_path("bin::"));
    std::filesystem::current_path(cwd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No such file or directory (os error 2)");
    ASSERT_FALSE(r2);
}

TEST(CommandRunner, FirstExecutableOnThePathWins) {
    TempDir dir;
    write_script(dir / "a", "tool", "echo a");
    write_script(dir / "b", "tool", "echo b");
    std::filesystem::permissions(dir / "a" / "tool", std::filesystem::perms::owner_read);
    EXPECT_EQ(support::find_program("tool", (dir / "a").string() + ":" + (dir / "b").string()),
              (dir / "b" / "tool").string());
    EXPECT_EQ(support::find_program("/abs/tool", ""), "/abs/tool");
    EXPECT_EQ(support::find_program("none", (dir / "a").string()), std::nullopt);
}

TEST(CommandRunner, ChildStartsWithDefaultSignalsAndEmptyMask) {
    signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    auto r = support::run_command({"/bin/sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"});
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(r);
    EXPECT_NE(r->out.find("SigBlk:\t0000000000000000"), std::string::npos) << r->out;
    // SIGPIPE (bit 13) is not ignored any more.
    const auto ign = r->out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const unsigned long long ignored = std::stoull(r->out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

// Without PATH the system's default search path is used, as the shell does;
// it is not taken as empty (which would find nothing).
TEST(CommandRunner, UnsetPathFallsBackToTheSystemDefault) {
    const char* saved = std::getenv("PATH");
    const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("PATH");
    const std::string search = support::default_search_path();
    auto r = support::run_command({"sh", "-c", "echo found"});
    if (keep) ::setenv("PATH", keep->c_str(), 1);

    std::string expected(::confstr(_CS_PATH, nullptr, 0), '\0');
    ASSERT_GT(expected.size(), 1u);
    ::confstr(_CS_PATH, expected.data(), expected.size());
    expected.pop_back();
    EXPECT_EQ(search, expected);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->out, "found\n");
}

TEST(CommandRunner, Utf8Helper) {
    EXPECT_TRUE(support::utf8_text("h\xc3\xa9"));
    auto bad = support::utf8_text("\xff");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");
}

TEST(CommandRunner, DetachedStartDoesNotWait) {
    TempDir dir;
    const auto marker = dir / "ran";
    auto r = support::spawn_detached({"/bin/sh", "-c", "touch " + marker.string()});
    ASSERT_TRUE(r);
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) usleep(20000);
    EXPECT_TRUE(std::filesystem::exists(marker));
}
