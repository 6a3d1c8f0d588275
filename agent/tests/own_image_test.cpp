// The agent's reads of its own running image (the version digest and the
// image's identity) over fixture roots, and under a user-mode emulator, where
// stat of /proc/self/exe describes the emulator and only the open file is the
// program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "agent/config/exe_path.hpp"
#include "agent/jobs/agent_version.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace own_image_test {

namespace fs = std::filesystem;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;

constexpr const char* kHelperVariable = "ZORV_OWN_IMAGE_HELPER";
constexpr std::string_view kReportPrefix = "OWN-IMAGE ";

// The version of the image under `root`, bounded: a FIFO opened without
// O_NONBLOCK would wait for a writer, so after the bound the test opens one
// itself and fails.
std::string version_bounded(const support::HostRoot& root) {
    auto pending = std::async(std::launch::async, [&root] { return agent::jobs::compute_agent_version(root); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the version still waits after 10 s";
        const int writer = ::open(root.path("/proc/self/exe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        std::string version = pending.get();
        if (writer >= 0) ::close(writer);
        return version;
    }
    return pending.get();
}

TEST(OwnImage, VersionOfTheImageUnderAFixtureRoot) {
    const std::string image = "\x7f" "ELF fixture agent image\n";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lay_out;
        std::string version;
        std::string error;  // the one ERROR line when the version is "ERROR"
    };
    const Case cases[] = {
        {"regular file",
         [&](const fs::path& p) {
             std::ofstream(p, std::ios::binary) << image;
         },
         multi_hasher::sha256_hex(image), ""},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0755), 0); }, "ERROR", "Not a regular file"},
        {"nothing", [](const fs::path&) {}, "ERROR", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        TempDir root_dir;
        fs::create_directories(root_dir / "proc/self");
        c.lay_out(root_dir / "proc/self/exe");
        CaptureLog log;
        EXPECT_EQ(version_bounded(support::HostRoot{.prefix = root_dir.path()}), c.version) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(log.contains(Level::Trace, "Using agent version " + c.version)) << c.name;
        } else {
            const auto records = log.records();
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].level, Level::Error) << c.name;
            EXPECT_EQ(records[0].message, c.error) << c.name;
        }
    }
}

// Run by the emulated case below as its child, under the emulator: reports
// what the agent takes for its own image, and what stat of the link says.
TEST(OwnImageEmulatedHelper, Report) {
    if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "the emulated case runs this as its child";
    auto say = [](const std::string& line) {
        const std::string text = std::string(kReportPrefix) + line + "\n";
        (void)!::write(STDOUT_FILENO, text.data(), text.size());
    };
    say("version " + agent::jobs::compute_agent_version());
    if (auto image = agent::config::running_image())
        say("image " + std::to_string(image->device) + ":" + std::to_string(image->inode));
    else
        say("image error " + image.error().display());
    struct stat st {};
    if (::stat("/proc/self/exe", &st) == 0)
        say("stat " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
}

// Under qemu-x86_64 (the same emulator as the 32-bit executable's, for this
// test program) the version is the digest of this program's file and the
// image's identity is its file's, not the emulator's.
TEST(OwnImage, UnderAUserModeEmulatorTheImageIsTheProgram) {
#if !defined(__x86_64__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an x86-64 build without sanitizers to run under qemu-x86_64";
#else
    auto qemu = support::find_program("qemu-x86_64", support::default_search_path());
    if (!qemu) GTEST_SKIP() << "qemu-x86_64 is missing (package qemu-user)";
    auto self = support::read_link("/proc/self/exe");
    ASSERT_THAT(self, IsOk());
    struct stat program {};
    ASSERT_EQ(::stat(self->c_str(), &program), 0);
    const std::string identity = std::to_string(program.st_dev) + ":" + std::to_string(program.st_ino);

    support::testing::Child helper(
        *qemu, {*qemu, *self, "--gtest_filter=OwnImageEmulatedHelper.Report"},
        support::testing::ChildOptions{.extra_env = {std::string(kHelperVariable) + "=1"}, .pipes = true});
    ASSERT_TRUE(helper.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    std::string version, image, stat_seen;
    while (auto line = helper.next_line(deadline)) {
        if (!line->starts_with(kReportPrefix)) continue;
        const std::string report = line->substr(kReportPrefix.size());
        if (report.starts_with("version ")) version = report.substr(8);
        if (report.starts_with("image ")) image = report.substr(6);
        if (report.starts_with("stat ")) stat_seen = report.substr(5);
    }
    (void)helper.wait_for_exit(deadline);
    // The emulator's stat answers with itself: otherwise this case proves nothing.
    if (stat_seen == identity) GTEST_SKIP() << "this emulator's stat of /proc/self/exe describes the program";
    EXPECT_FALSE(stat_seen.empty()) << "the helper did not report";
    EXPECT_EQ(version, multi_hasher::sha256_hex(support::testing::slurp(*self)));
    EXPECT_EQ(image, identity);
#endif
}

}  // namespace own_image_test
