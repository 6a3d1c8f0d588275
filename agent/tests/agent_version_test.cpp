/*
 * Checks agent::jobs::compute_agent_version, which hashes an executable image and gives the digest
 * as the agent's version, and agent_version, which hands out one shared result. The digest is
 * compared with the output of the sha256sum tool, and unusable paths must give the text ERROR plus
 * one log record. Another test swaps a running program's file on disk to show that a /proc exe
 * link still leads to the old image.
 */
#include "agent/jobs/agent_version.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/command.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;

// The tool prints the 64 hex digits first and the file name after them, so the first 64 characters
// are the digest. A failed run or shorter output gives an empty string, which cannot equal a
// 64-character version.
std::string sha256sum(const std::filesystem::path& path) {
    auto out = support::run_command({"sha256sum", path.string()});
    if (!out || out->out.size() < 64) return {};
    return out->out.substr(0, 64);
}

TEST(AgentVersion, IsTheSha256OfTheRunningImage) {
    if (!support::find_program("sha256sum", support::default_search_path())) GTEST_SKIP() << "sha256sum is missing";
    CaptureLog log;
    const std::string version = agent::jobs::compute_agent_version();
    EXPECT_EQ(version.size(), 64u);
    // The test binary's own file (sha256sum's /proc/self/exe would be sha256sum).
    auto self = support::read_link("/proc/self/exe");
    ASSERT_THAT(self, IsOk());
    EXPECT_EQ(version, sha256sum(*self));
    EXPECT_TRUE(log.contains(Level::Trace, "Using agent version " + version));
    for (const auto& r : log.records()) EXPECT_EQ(r.target, "agent::jobs");
}

TEST(AgentVersion, FailureGivesErrorWithOneErrorLine) {
    TempDir dir;
    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    std::filesystem::create_directories(dir / "folder");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // this case would hang if the path were simply opened and read.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    const Case cases[] = {
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "folder", "Is a directory (os error 21)"},
        {dir / "fifo", "Not a regular file"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count of one record below free of records from
        // earlier cases.
        CaptureLog log;
        EXPECT_EQ(agent::jobs::compute_agent_version(c.path), "ERROR");
        auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << c.path;
        EXPECT_EQ(records[0].level, Level::Error);
        EXPECT_EQ(records[0].target, "agent::jobs");
        EXPECT_EQ(records[0].message, c.message);
    }
}

// Hashing the process's exe link reads the image it runs, even after the
// file on disk was replaced (as a self-update does).
TEST(AgentVersion, ReplacedExecutableKeepsTheRunningImage) {
    auto sleep_path = support::find_program("sleep", support::default_search_path());
    if (!sleep_path) GTEST_SKIP() << "sleep is missing";
    TempDir dir;
    const auto program = dir / "sleeper";
    std::filesystem::copy_file(*sleep_path, program);
    ::chmod(program.c_str(), 0755);
    const std::string original = agent::jobs::compute_agent_version(program);

    pid_t pid = 0;
    char arg0[] = "sleeper";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait until the child runs the copied image.
    const auto exe = std::filesystem::path("/proc") / std::to_string(pid) / "exe";
    // Polls for at most 200 times 10 ms, about two seconds, and then goes on regardless.
    for (int i = 0; i < 200; ++i) {
        auto target = support::read_link(exe);
        if (target && target->find("sleeper") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The script is written under another name and renamed over the program, because Linux refuses
    // writes to an executable that is running. The rename changes only the directory entry, so the
    // child keeps its old inode.
    dir.write("sleeper.new", "#!/bin/sh\necho replaced\n", 0755);
    std::filesystem::rename(dir / "sleeper.new", program);

    EXPECT_EQ(agent::jobs::compute_agent_version(exe), original);
    EXPECT_NE(agent::jobs::compute_agent_version(program), original);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reaps the killed child so that no zombie is left, and retries only when a signal interrupts
    // the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

TEST(AgentVersion, ComputedOnceUnderConcurrentFirstCalls) {
    std::vector<const std::string*> seen(8);
    {
        // The threads join when this vector is destroyed at the end of the inner block, so every
        // slot of seen is written before it is read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = &agent::jobs::agent_version(); });
    }
    // Addresses are compared, not texts: eight calls that return the same object leave one element
    // in the set.
    EXPECT_EQ(std::set<const std::string*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(*seen[0], agent::jobs::compute_agent_version());
}

}  // namespace
