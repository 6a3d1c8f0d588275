/*
 * Checks the build's version texts and the host descriptions the agent derives from uname and
 * os-release. The version tests split the long text into lines and compare the embedded commit
 * with the source tree's HEAD. The host tests run the compute functions on a fake root with
 * scripted commands, then compare the cached accessors with a fresh computation on the real
 * machine. Tests that depend on a git checkout or a particular distribution skip themselves when
 * it is absent.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/host_statics.hpp"
#include "agent/version.hpp"
#include "platforms/linux/os_description.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"

namespace {

using support::testing::TempDir;
using support::testing::write_script;

// Splits on line feeds and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one
// empty line. A trailing line feed in the version text would therefore change the count.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t eol = text.find('\n', start);
        // Without a further line feed eol is npos; the length is then far too large and substr
        // cuts it at the end of the text.
        lines.emplace_back(text.substr(start, eol - start));
        if (eol == std::string_view::npos) break;
        start = eol + 1;
    }
    return lines;
}

// An empty text passes as well, so callers check the length separately.
bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Version, Texts) {
    EXPECT_EQ(agent::VERSION, "2.2.1");
    EXPECT_EQ(agent::BUILD_VERSION, "2.2.1.230");
    auto lines = lines_of(agent::LONG_VERSION);
    ASSERT_EQ(lines.size(), 4u) << agent::LONG_VERSION;
    EXPECT_EQ(lines[0], "2.2.1");
    EXPECT_EQ(lines[1], "Build Number: 230");
    EXPECT_EQ(lines[2], "Build Date:   2022-01-03 17:55:10");
    EXPECT_EQ(lines[3], "Build Commit: " + std::string(agent::BUILD_COMMIT));
    EXPECT_EQ(agent::BUILD_COMMIT.size(), 40u);
    EXPECT_TRUE(is_lower_hex(agent::BUILD_COMMIT)) << agent::BUILD_COMMIT;
}

TEST(Version, CommitIsTheSourcesHead) {
    // The test data folder sits in the source tree: agent/tests/data.
    const std::filesystem::path source = std::filesystem::path(ZORV_TEST_DATA_DIR).parent_path().parent_path();
    auto head = support::run_command({"git", "-C", source.string(), "rev-parse", "--verify", "--quiet", "HEAD"});
    // The output is 40 hex digits and a line feed, hence 41 characters here and the first 40 in
    // the comparison.
    if (!head || head->exit_code() != 0 || head->out.size() != 41)
        GTEST_SKIP() << "the source is not a git checkout, or git is missing";
    EXPECT_EQ(agent::BUILD_COMMIT, head->out.substr(0, 40)) << "rebuild after moving HEAD";
}

// A host made of an empty root and a bin directory that is the whole search path. A test that
// writes no uname script gets a host without uname, whatever the real machine has.
struct FakeHost {
    TempDir dir;
    support::HostRoot root;
    FakeHost() {
        root.prefix = dir.path() / "root";
        std::filesystem::create_directories(root.prefix);
        std::filesystem::create_directories(dir / "bin");
        root.search_path = (dir / "bin").string();
    }
};

// A null body means that no script is written: a missing uname gives the same 32-bit result as
// i686.
TEST(PlatformName, FromTheMachineWordSize) {
    const std::pair<const char*, const char*> cases[] = {
        {"echo x86_64", "linux64"}, {"echo aarch64", "linux64"}, {"echo i686", "linux32"}, {nullptr, "linux32"}};
    for (auto [body, expected] : cases) {
        FakeHost host;
        if (body) write_script(host.dir / "bin", "uname", body);
        EXPECT_EQ(agent::compute_platform_name(host.root), expected) << (body ? body : "(no uname)");
    }
}

TEST(OsRelease, IsTheHostDescriptionsText) {
    FakeHost host;
    write_script(host.dir / "bin", "uname", "echo x86_64");
    host.dir.write("root/etc/os-release", "NAME=\"Ubuntu\"\nPRETTY_NAME=\"Ubuntu 20.04.3 LTS\"\n");
    // The distribution name from PRETTY_NAME appears once, with "Linux" after it, and x86_64
    // supplies "64-bit". The bare host below has neither source and falls back to "Unknown" and
    // 32-bit.
    EXPECT_EQ(agent::compute_os_release(host.root), "Ubuntu Linux 20.04.3 LTS 64-bit");
    FakeHost bare;
    EXPECT_EQ(agent::compute_os_release(bare.root), "Unknown Linux 32-bit");
}

TEST(HostStatics, ComputedOnceUnderConcurrentFirstCalls) {
    constexpr std::size_t kThreads = 8;
    std::vector<const std::string*> platforms(kThreads), releases(kThreads);
    {
        // The threads are joined at the end of this block, so the vectors are read after all
        // writes. Each thread writes only its own index and needs no lock.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                platforms[i] = &agent::platform_name();
                releases[i] = &agent::OS_RELEASE();
            });
        }
    }
    // The accessors return references, so a single distinct address shows that all threads got the
    // same object.
    EXPECT_EQ(std::set<const std::string*>(platforms.begin(), platforms.end()).size(), 1u);
    EXPECT_EQ(std::set<const std::string*>(releases.begin(), releases.end()).size(), 1u);
    EXPECT_EQ(agent::platform_name(), agent::compute_platform_name());
    EXPECT_EQ(agent::OS_RELEASE(), agent::compute_os_release());
}

TEST(HostStatics, RealHost) {
    auto machine = support::run_command({"uname", "-m"});
    auto release = support::read_host_text("/etc/os-release");
    if (!machine || machine->out != "x86_64\n" || !release ||
        release->find("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"") == std::string::npos)
        GTEST_SKIP() << "not a Debian 12 x86_64 host";
    EXPECT_EQ(agent::platform_name(), "linux64");
    EXPECT_EQ(agent::OS_RELEASE(), "Debian GNU/Linux 12 (bookworm) 64-bit");
}

}  // namespace
