// support::open_own_executable: the running program's image under fixture
// roots (a file, a link, a FIFO, a device, a folder, nothing) and on the real
// host, where it must be this test program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "support/host.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace own_executable_test {

namespace fs = std::filesystem;
using support::HostFile;
using support::HostRoot;
using support::IoError;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::Eq;

// The open, bounded: a FIFO opened without O_NONBLOCK would wait for a writer
// for ever, so after the bound the test opens one itself (freeing the call)
// and fails.
std::expected<HostFile, IoError> open_bounded(const HostRoot& root) {
    auto pending = std::async(std::launch::async, [&root] { return support::open_own_executable(root); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the open still waits after 10 s";
        const int writer = ::open(root.path("/proc/self/exe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        auto result = pending.get();
        if (writer >= 0) ::close(writer);
        return result;
    }
    return pending.get();
}

std::string read_all(HostFile& file) {
    std::string bytes;
    EXPECT_THAT(file.read_to_end(bytes), IsOk());
    return bytes;
}

TEST(OwnExecutable, OpensTheImageAtProcSelfExeUnderTheRoot) {
    TempDir dir;
    const std::string image = std::string("\x7f" "ELF image\0with a NUL", 20);
    const fs::path target = dir.write("elsewhere/agent.exe", image, 0750);
    // The kernel's entry is a link; a fixture may hold either.
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case c : {Case{"file", false}, Case{"link", true}}) {
        TempDir root_dir;
        const fs::path at = root_dir / "proc/self/exe";
        fs::create_directories(at.parent_path());
        if (c.link) {
            fs::create_symlink(target, at);
        } else {
            fs::copy_file(target, at);
            ::chmod(at.c_str(), 0750);
        }
        auto file = open_bounded(HostRoot{.prefix = root_dir.path()});
        ASSERT_THAT(file, IsOk()) << c.name;
        EXPECT_EQ(read_all(*file), image) << c.name;
        EXPECT_TRUE(S_ISREG(file->status().st_mode)) << c.name;
        EXPECT_EQ(file->status().st_mode & 07777, 0750u) << c.name;
        EXPECT_EQ(file->status().st_size, static_cast<off_t>(image.size())) << c.name;
        // Opened without waiting, handed out as a plain blocking descriptor.
        const int flags = ::fcntl(file->fd(), F_GETFL);
        EXPECT_EQ(flags & O_NONBLOCK, 0) << c.name;
        EXPECT_EQ(flags & O_ACCMODE, O_RDONLY) << c.name;
        EXPECT_NE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
    }
}

TEST(OwnExecutable, RefusesWhatIsNotARegularFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lay_out;  // puts something at the path (or nothing)
        std::string message;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
        {"FIFO without a writer",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0755), 0); }, "Not a regular file"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }, "Not a regular file"},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "Not a regular file"},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
         "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        TempDir root_dir;
        const fs::path at = root_dir / "proc/self/exe";
        fs::create_directories(at.parent_path());
        c.lay_out(at);
        EXPECT_THAT(open_bounded(HostRoot{.prefix = root_dir.path()}), IsErrWith(Eq(c.message))) << c.name;
    }
}

// On the real host the image is this test program: its bytes and its file.
TEST(OwnExecutable, TheRealRootGivesThisProgram) {
    auto file = open_bounded(HostRoot::real());
    ASSERT_THAT(file, IsOk());
    auto target = support::read_link("/proc/self/exe");
    ASSERT_THAT(target, IsOk());
    struct stat st {};
    ASSERT_EQ(::stat(target->c_str(), &st), 0) << *target;
    EXPECT_EQ(file->status().st_dev, st.st_dev);
    EXPECT_EQ(file->status().st_ino, st.st_ino);
    EXPECT_EQ(read_all(*file), support::testing::slurp(*target));
}

}  // namespace own_executable_test
