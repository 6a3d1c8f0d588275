// Removal of the agent's own files: links are removed and never followed, and
// a file system mounted inside the tree is left alone.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/config/exe_path.hpp"
#include "agent/self_delete.hpp"
#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using support::testing::CaptureLog;
using support::testing::TempDir;

// Keeps just the Error records of the self-deletion's own target, so its warnings, or errors
// logged elsewhere, do not disturb a test that counts failures.
std::vector<std::string> self_delete_errors(const CaptureLog& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.target == "agent::self_delete" && r.level == support::log::Level::Error) out.push_back(r.message);
    return out;
}

// Asks about the entry itself: a dangling link still counts as present, where a plain fs::exists
// would follow it and report nothing there. A failed lookup gives false through the error code
// instead of throwing.
bool entry_exists_unfollowed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

struct SelfDeleteCase {
    const char* what;
    std::function<void(const TempDir&)> layout;  // lays out "victim" and, outside it, "outside/"
    const char* path;                            // removed, relative to the temporary folder
};

// Each case gets a fresh folder. The outside files are written before the layout runs, because the
// links made there point at them.
TEST(SelfDeleteRemovePath, RemovesThePathAndNothingALinkPointsAt) {
    const std::vector<SelfDeleteCase> cases = {
        {"a single file", [](const TempDir& t) { t.write("victim", "x"); }, "victim"},
        {"a nested tree",
         [](const TempDir& t) {
             t.write("victim/a.txt", "a");
             // Removing a file needs write permission on its folder, not on the file, so mode 0400
             // must not stop the removal.
             t.write("victim/b/c/d.txt", "d", 0400);
             fs::create_directories(t / "victim/b/empty");
             fs::create_directories(t / "victim/e");
             // The folder can be listed but not written. It is empty, so taking it away needs
             // write permission on "victim" alone.
             fs::permissions(t / "victim/e", fs::perms::owner_read | fs::perms::owner_exec);
         },
         "victim"},
        {"a tree with links to outside files and folders",
         [](const TempDir& t) {
             t.write("victim/keep.txt", "k");
             fs::create_symlink(t / "outside/sentinel.txt", t / "victim/file-link");
             fs::create_directories(t / "victim/sub");
             fs::create_directory_symlink(t / "outside", t / "victim/sub/dir-link");
             // A relative target counts from the link's own folder: from victim/sub, two steps up
             // is the temporary folder, and outside/missing does not exist there. The link must go
             // although it leads nowhere.
             fs::create_symlink("../../outside/missing", t / "victim/sub/dangling");
         },
         "victim"},
        {"a link standing for the folder",
         [](const TempDir& t) { fs::create_directory_symlink(t / "outside", t / "victim"); }, "victim"},
        {"a tree named with a trailing slash", [](const TempDir& t) { t.write("victim/a", "a"); }, "victim/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        tmp.write("outside/sentinel.txt", "sentinel");
        tmp.write("outside/inner/deep.txt", "deep");
        c.layout(tmp);
        CaptureLog log;
        agent::self_delete::remove_path(tmp / c.path);
        EXPECT_THAT(self_delete_errors(log), testing::IsEmpty());
        // Checked as "victim" even when the path removed was "victim/", since a trailing slash
        // makes a lookup resolve a link to its target folder.
        EXPECT_FALSE(entry_exists_unfollowed(tmp / "victim"));
        EXPECT_EQ(support::testing::slurp(tmp / "outside/sentinel.txt"), "sentinel");
        EXPECT_EQ(support::testing::slurp(tmp / "outside/inner/deep.txt"), "deep");
    }
}

TEST(SelfDeleteRemovePath, AMissingPathIsLoggedNotReturned) {
    TempDir tmp;
    CaptureLog log;
    // The call hands back no result to test, so the log is where the failure shows; os error 2 is
    // ENOENT.
    agent::self_delete::remove_path(tmp / "nothing-here");
    EXPECT_THAT(self_delete_errors(log),
                testing::ElementsAre(testing::AllOf(testing::StartsWith("Error self deleting: "),
                                                    testing::HasSubstr("os error 2"))));
}

// A tmpfs mounted inside the tree, in a private mount namespace of a forked
// child: its files stay, the rest goes, and the failure is logged.
TEST(SelfDeleteRemovePath, DoesNotEnterAnotherFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir tmp;
    tmp.write("victim/a.txt", "a");
    tmp.write("victim/sub/b.txt", "b");
    // The mount point is made before the fork, so the parent can still find the plain folder once
    // the child's mount is gone.
    fs::create_directories(tmp / "victim/sub/mnt");

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Empties the stdio buffers first, so the child does not inherit pending output that could be
    // printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // The child's gtest results would stay in its own copy of memory, so it reports by pipe
        // text and exit status. Ending with _exit also skips the destructor of its copy of tmp,
        // whose folder the parent still examines.
        auto finish = [&](const std::string& text, int status) {
            (void)::write(fds[1], text.data(), text.size());
            ::_exit(status);
        };
        auto sys_failure = [&](const char* what) {
            // These errors mean the host does not permit or support the mount steps. They become
            // status 77, which the parent turns into a skip; another errno gives 1 and fails the
            // test.
            const bool blocked = errno == EPERM || errno == ENODEV || errno == EINVAL;
            finish(std::string(what) + ": " + std::strerror(errno), blocked ? 77 : 1);
        };
        // The order matters: a new namespace can still share mount events with the old one, so "/"
        // is made private before the tmpfs is mounted. Otherwise the mount could show up in the
        // parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0) sys_failure("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sys_failure("making / private");
        const fs::path mnt = tmp / "victim/sub/mnt";
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "mode=0755") != 0) sys_failure("tmpfs mount");
        // Written after the mount, so the file lives on the tmpfs and not in the folder
        // underneath.
        tmp.write("victim/sub/mnt/inside.txt", "inside");
        std::string failures;
        {
            CaptureLog log;
            agent::self_delete::remove_path(tmp / "victim");
            auto errors = self_delete_errors(log);
            // The size is tested first, so errors[0] is read only when there is exactly one entry.
            if (errors.size() != 1 || errors[0].find("is another file system") == std::string::npos)
                failures += "expected one ERROR naming the other file system, got " +
                            std::to_string(errors.size()) + (errors.empty() ? "" : ": " + errors[0]) + "\n";
        }
        if (support::testing::slurp(mnt / "inside.txt") != "inside") failures += "the mounted file is gone\n";
        if (entry_exists_unfollowed(tmp / "victim/a.txt") || entry_exists_unfollowed(tmp / "victim/sub/b.txt"))
            failures += "files beside the mount stayed\n";
        ::umount(mnt.c_str());
        // Status 0 means the checks ran, not that they passed. A leftover a.txt, for example, ends
        // with status 0 and the text "files beside the mount stayed", which the parent's
        // comparison with "" catches.
        finish(failures, 0);
    }
    ::close(fds[1]);
    std::string text;
    {
        // Reading to the end works only because the parent has closed its own write end. It comes
        // before waitpid so that a child with much to say cannot block on a full pipe.
        support::HostFile from_child(fds[0], {});
        EXPECT_TRUE(from_child.read_to_end(text));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here, since WEXITSTATUS has meaning only after a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mount namespace not available: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_EQ(text, "");
    // The mount point and the folders holding it stay; nothing else does.
    EXPECT_TRUE(fs::is_directory(tmp / "victim/sub/mnt"));
    EXPECT_FALSE(entry_exists_unfollowed(tmp / "victim/a.txt"));
}

// ---- self-deletion of a copy named as the running program ----

// Every entry under `root` (links not followed), relative and sorted.
std::vector<std::string> tree_of(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.push_back(fs::relative(it->path(), root).string());
    // Directory iteration has no fixed order; sorting lets the whole list be compared at once.
    std::sort(out.begin(), out.end());
    return out;
}

// "LEVEL message" of the self-deletion's records, the temporary folder shown as "<tmp>".
std::vector<std::string> self_delete_lines(const CaptureLog& log, const fs::path& tmp) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        if (r.target != "agent::self_delete") continue;
        std::string message = r.message;
        // Searches again from the start after each replacement, which ends because "<tmp>" does
        // not contain the folder's path. The real path differs between runs and could not stand in
        // an expected line.
        for (auto at = message.find(tmp.string()); at != std::string::npos; at = message.find(tmp.string()))
            message.replace(at, tmp.string().size(), "<tmp>");
        out.push_back(std::string(support::log::level_name(r.level)) + " " + message);
    }
    return out;
}

// Makes the configuration take opt/agent.exe for the running program, by path and by file identity
// separately, so a test can let the two disagree.
class SelfDeleteCopy : public testing::Test {
protected:
    void SetUp() override {
        tmp.write("opt/agent.exe", "a copy of the program", 0755);
        tmp.write("opt/data.db", "db");
        struct stat st {};
        ASSERT_EQ(::lstat(exe.c_str(), &st), 0);
        agent::config::override_current_exe(exe);
        // Device and inode name the file itself: they follow it through a rename, while another
        // file put at the same path does not match.
        agent::config::override_running_image(agent::config::FileIdentity{st.st_dev, st.st_ino});
    }
    // The overrides are set outside the fixture object and would otherwise reach later tests in
    // the same process.
    void TearDown() override {
        agent::config::override_current_exe(std::nullopt);
        agent::config::override_running_image(std::nullopt);
    }

    // Must be declared before exe, whose initializer uses it.
    TempDir tmp;
    fs::path exe = tmp / "opt/agent.exe";
};

TEST_F(SelfDeleteCopy, RemovesOnlyTheRunningProgramAndItsOwnLogs) {
    struct Case {
        const char* what;
        std::function<void()> layout;
        // Everything left under the temporary folder, in the sorted order tree_of returns.
        std::vector<std::string> stays;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"agent logs only",
         [this] {
             tmp.write("opt/logs/agent-2023-11-13.log", "l");
             tmp.write("opt/logs/agent-2023-11-14.log", "l");
         },
         {"opt", "opt/data.db"},
         {}},
        {"no logs folder", [] {}, {"opt", "opt/data.db"}, {}},
        {"a foreign file in logs",
         [this] {
             // The agent's log goes even though keep.txt holds the folder in place; only the
             // foreign file is named in the warning.
             tmp.write("opt/logs/agent-2023-11-14.log", "l");
             tmp.write("opt/logs/keep.txt", "k");
         },
         {"opt", "opt/data.db", "opt/logs", "opt/logs/keep.txt"},
         {"WARN Not removing what the agent did not create in <tmp>/opt: logs/keep.txt"}},
        {"logs a link to a folder of someone else's",
         [this] {
             // The file bears an agent log's name but lies behind a link: the link goes, the file
             // stays, and nothing is logged.
             tmp.write("sentinel/agent-2023-11-14.log", "s");
             fs::create_directory_symlink(tmp / "sentinel", tmp / "opt/logs");
         },
         {"opt", "opt/data.db", "sentinel", "sentinel/agent-2023-11-14.log"},
         {}},
        {"the program replaced at its path",
         [this] {
             tmp.write("opt/logs/agent-2023-11-14.log", "l");
             // Created while the old program still exists, so the two cannot share an inode. After
             // the rename the identity no longer matches, and even the logs are left.
             tmp.write("opt/agent.exe.new", "the new program", 0755);
             fs::rename(tmp / "opt/agent.exe.new", exe);
         },
         {"opt", "opt/agent.exe", "opt/data.db", "opt/logs", "opt/logs/agent-2023-11-14.log"},
         {"ERROR Error self deleting: <tmp>/opt/agent.exe is no longer the running program"}},
        {"the program's path gone",
         [this] {
             tmp.write("opt/logs/agent-2023-11-14.log", "l");
             // The recorded file lives on as agent.old but is not sought there; the missing path
             // ends the run before the logs are touched.
             fs::rename(exe, tmp / "opt/agent.old");
         },
         {"opt", "opt/agent.old", "opt/data.db", "opt/logs", "opt/logs/agent-2023-11-14.log"},
         {"ERROR Error self deleting: <tmp>/opt/agent.exe: No such file or directory (os error 2)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp / "opt");
        fs::remove_all(tmp / "sentinel");
        // The framework has already run this once before the body. Each case repeats it on a
        // cleared tree, because the rewritten program may have a new inode, and before the layout,
        // so that a replacement differs from the recorded identity.
        SetUp();
        c.layout();
        CaptureLog log;
        agent::self_delete::self_delete();
        EXPECT_EQ(tree_of(tmp.path()), c.stays);
        EXPECT_EQ(self_delete_lines(log, tmp.path()), c.lines);
    }
}

}  // namespace
