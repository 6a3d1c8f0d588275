// The atomic replace of a file, step by step: which step a failure names, the
// mode of an executable the agent writes for itself, and real write failures
// (a read-only file system, a full one) in a private mount namespace.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platforms/linux/install/files.hpp"
#include "platforms/linux/install/install.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/fs_trace.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace {

namespace fs = std::filesystem;
using linux_survey::install::NewFileMode;
using linux_survey::install::open_directory;
using linux_survey::install::replace_file_steps;
using linux_survey::install::ReplaceFailure;
using linux_survey::install::ReplaceStep;
using support::IoError;
using support::testing::FsFailure;
using support::testing::FsTrace;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;

using Fill = std::function<std::expected<void, IoError>(int fd)>;

// The text is moved into the closure, so the returned fill owns its bytes and can run after the
// caller's string is gone. Whatever write_all returns, error included, becomes the fill's own
// result.
Fill writes(std::string text) {
    return [text = std::move(text)](int fd) { return support::write_all(fd, text); };
}

// Gathers the bare names into a sorted set, so a comparison does not depend on the order in which
// the directory is read. The iterator leaves out "." and "..", and a temporary file left behind
// shows up as one name too many.
std::set<std::string> entries_of(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
    return names;
}

// Turns a step into text so that a mismatch prints two readable names instead of numbers. The
// switch has no default, which lets the compiler warn about an enumerator added later; a value
// outside the enum gives "?".
const char* step_name(ReplaceStep step) {
    switch (step) {
        case ReplaceStep::Create: return "Create";
        case ReplaceStep::Fill: return "Fill";
        case ReplaceStep::Status: return "Status";
        case ReplaceStep::Mode: return "Mode";
        case ReplaceStep::Sync: return "Sync";
        case ReplaceStep::BeforeRename: return "BeforeRename";
        case ReplaceStep::Rename: return "Rename";
        case ReplaceStep::DirectorySync: return "DirectorySync";
        case ReplaceStep::InPlace: return "InPlace";
    }
    return "?";
}

using support::testing::ScopedUmask;

// Each failing step is named, with the system's error; before the rename the
// temporary file goes and the old file stays, after it the new one is there.
TEST(ReplaceFileSteps, AFailureNamesItsStep) {
    // A fill that swaps the file's descriptor for one through which a file
    // can be stat'ed but not chmod'ed (O_PATH), or that closes it.
    TempDir other;
    // This file lives in a directory of its own, because the listing of the directory under test
    // must show agent.exe and nothing else.
    other.write("path-only", "", 0600);
    // dup3 closes what fd referred to and puts the O_PATH descriptor under the same number, so the
    // replace goes on using that number unawares. On such a descriptor fstat works and fchmod
    // fails with EBADF, which moves the failure on to the Mode step.
    const auto swap_for_path_only = [path = other / "path-only"](int fd) -> std::expected<void, IoError> {
        const int path_only = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (path_only < 0 || ::dup3(path_only, fd, O_CLOEXEC) < 0) return std::unexpected(IoError::last_os_error());
        ::close(path_only);
        // Success is reported on purpose: an error here would be named Fill, and the later step
        // would never be reached.
        return {};
    };
    // Also claims success, but leaves a closed number behind, so the fstat that follows is the
    // first call to meet EBADF.
    const auto close_it = [](int fd) -> std::expected<void, IoError> {
        ::close(fd);
        return {};
    };
    struct Case {
        std::string label;
        // The system call the trace makes fail; empty where the fill or the hook before the rename
        // brings about the failure by itself.
        std::optional<FsFailure> call;
        Fill fill;
        bool before_rename_fails;
        NewFileMode mode;
        ReplaceStep step;
        // Serves twice: as the errno injected through the trace, when a call is given, and as the
        // errno expected in the result.
        int error;
        // Whether agent.exe holds the new text afterwards, even though the replace reported a
        // failure.
        bool replaced;
    };
    // The rows follow the order of the steps. The fstat and fchmod rows use executable_less_umask,
    // the mode for which the Status and Mode steps are expected to be reached. Only the last row
    // has replaced set: by the time the directory is synced, the rename has already taken effect.
    const std::vector<Case> cases = {
        {"random source", FsFailure::Getrandom, writes("new"), false, NewFileMode::umask_default(), ReplaceStep::Create,
         ENOSYS, false},
        {"fill", std::nullopt, [](int) -> std::expected<void, IoError> { return std::unexpected(IoError::from_errno(ENOSPC)); },
         false, NewFileMode::umask_default(), ReplaceStep::Fill, ENOSPC, false},
        {"fstat", std::nullopt, close_it, false, NewFileMode::executable_less_umask(), ReplaceStep::Status, EBADF,
         false},
        {"fchmod", std::nullopt, swap_for_path_only, false, NewFileMode::executable_less_umask(), ReplaceStep::Mode,
         EBADF, false},
        {"file sync", FsFailure::FsyncFile, writes("new"), false, NewFileMode::exactly(0640), ReplaceStep::Sync, EIO,
         false},
        {"before rename", std::nullopt, writes("new"), true, NewFileMode::umask_default(), ReplaceStep::BeforeRename,
         EACCES, false},
        {"rename", FsFailure::Rename, writes("new"), false, NewFileMode::umask_default(), ReplaceStep::Rename, EXDEV,
         false},
        {"directory sync", FsFailure::FsyncDirectory, writes("new"), false, NewFileMode::umask_default(),
         ReplaceStep::DirectorySync, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir tmp;
        tmp.write("agent.exe", "old", 0755);
        auto dir = open_directory(tmp.path());
        ASSERT_THAT(dir, IsOk());
        std::expected<void, ReplaceFailure> r;
        {
            // The trace lives only as long as this block, so it is gone before the checks below
            // read the file and list the directory.
            FsTrace trace;
            if (c.call) trace.fail(*c.call, c.error);
            // The hook fails with a fixed EACCES and does not look at c.error, so the table row
            // that sets before_rename_fails has to expect EACCES.
            const linux_survey::install::FileStep before = [&]() -> std::expected<void, IoError> {
                if (c.before_rename_fails) return std::unexpected(IoError::from_errno(EACCES));
                return {};
            };
            r = replace_file_steps(dir->get(), "agent.exe", c.mode, c.fill, before);
        }
        // Must stop the test here: the lines below call r.error(), which is undefined when r holds
        // a value.
        ASSERT_FALSE(r.has_value());
        EXPECT_STREQ(step_name(r.error().step), step_name(c.step));
        EXPECT_EQ(r.error().error.raw_os_error(), c.error) << r.error().error.display();
        // For the directory sync this reads "new" in spite of the error, so a failed replace does
        // not by itself mean that the old file is still in place.
        EXPECT_EQ(slurp(tmp / "agent.exe"), c.replaced ? "new" : "old");
        EXPECT_THAT(entries_of(tmp.path()), ::testing::ElementsAre("agent.exe")) << "no temporary file stays";
    }
}

// The executable the agent writes for itself: its owner may run it, and
// neither group nor others may write it, whatever the umask.
TEST(ReplaceFileSteps, ExecutableModeAddsTheOwnerBitsAndNeverGroupOrOtherWrite) {
    struct Case {
        mode_t umask;
        NewFileMode mode;
        mode_t expected;
    };
    // The executable rows fit 0644 less the umask with the owner's 0700 added. With 022 that is
    // 0644, then 0744; with 0277 only 0400 is left, and adding 0700 gives 0700. The umask_default
    // row for 027 gives 0640, with no execute bit added.
    const std::vector<Case> cases = {
        {022, NewFileMode::executable_less_umask(), 0744},
        {0, NewFileMode::executable_less_umask(), 0744},
        {077, NewFileMode::executable_less_umask(), 0700},
        {0277, NewFileMode::executable_less_umask(), 0700},
        // The plain forms keep what they gave before.
        {0, NewFileMode::umask_default(), 0644},
        {027, NewFileMode::umask_default(), 0640},
        {0, NewFileMode::exactly(0666), 0666},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.umask << " expecting 0" << c.expected);
        TempDir tmp;
        auto dir = open_directory(tmp.path());
        ASSERT_THAT(dir, IsOk());
        std::expected<void, ReplaceFailure> r;
        {
            // The umask belongs to the whole process, so it is set around the replace alone. The
            // temporary directory is made earlier, since 0277 would take the owner's write bit
            // from a directory created under it.
            ScopedUmask mask(c.umask);
            r = replace_file_steps(dir->get(), "agent.exe", c.mode, writes("#!/bin/sh\n"));
        }
        ASSERT_TRUE(r.has_value()) << r.error().error.display();
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "agent.exe").c_str(), &st), 0);
        // The mask 07777 drops the file type but keeps setuid, setgid and sticky, so a stray
        // special bit fails the comparison too.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
    }
}

// Real failures of the file system: a read-only one refuses the temporary
// file, a full one its contents. Either way the old file and nothing else stays.
TEST(ReplaceFileSteps, ReadOnlyAndFullFileSystems) {
    TempDir scratch;
    const auto outcome = rig::in_namespace({}, scratch.path(), [&]() -> std::pair<int, std::string> {
        // Inside the namespace, failures are collected as text and handed back with a status; the
        // gtest assertions come after in_namespace has returned.
        rig::Checks checks;
        const fs::path ro = scratch / "ro";
        const fs::path full = scratch / "full";
        fs::create_directories(ro);
        fs::create_directories(full);
        // The || stops at the first mount that fails, so errno still belongs to that one. A
        // refusal becomes a skip, any other error a failure.
        if (::mount("tmpfs", ro.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", full.c_str(), "tmpfs", 0, "mode=0755,size=64k") != 0)
            return {rig::is_refusal(errno) ? rig::SKIP_STATUS : 1, rig::errno_text("mount tmpfs")};
        // The old file has to be written before the remount below, after which nothing can be
        // created in ro.
        for (const auto& dir : {ro, full}) {
            std::ofstream(dir / "agent.exe") << "old";
        }
        // A remount ignores the source and the file system type, hence the null pointers; the
        // target alone selects the mount.
        if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return {1, rig::errno_text("remount read-only")};

        struct Case {
            fs::path dir;
            ReplaceStep step;
            int error;
        };
        for (const Case& c : {Case{ro, ReplaceStep::Create, EROFS}, Case{full, ReplaceStep::Fill, ENOSPC}}) {
            const std::string label = c.dir.filename().native() + ": ";
            auto dir = open_directory(c.dir);
            if (!dir) return {1, label + dir.error().display()};
            // The contents are 1 << 20 = 1048576 bytes against a file system of 64k = 65536, so
            // the temporary file can be created in full but not filled. In ro, the creation
            // already fails.
            auto r = replace_file_steps(dir->get(), "agent.exe", NewFileMode::executable_less_umask(),
                                        writes(std::string(1 << 20, 'x')));
            // This records a failure and carries on, so the error may be read only under the check
            // of r that follows.
            checks.expect(!r.has_value(), label + "the replace succeeded");
            if (!r) {
                checks.equal(std::string(step_name(r.error().step)), std::string(step_name(c.step)), label + "step");
                checks.expect(r.error().error.raw_os_error() == c.error, label + r.error().error.display());
            }
            checks.equal(slurp(c.dir / "agent.exe"), std::string("old"), label + "old file");
            const auto names = entries_of(c.dir);
            checks.equal(std::vector<std::string>(names.begin(), names.end()), std::vector<std::string>{"agent.exe"},
                         label + "entries");
        }
        return {checks.failures().empty() ? 0 : 1, checks.failures()};
    });
    // The skip is tested first, because a skipped run also has a status other than 0 and would
    // otherwise count as a failure.
    if (outcome.skipped) GTEST_SKIP() << "mount namespace not available: " << outcome.text;
    ASSERT_FALSE(outcome.signalled);
    EXPECT_EQ(outcome.status, 0) << outcome.text;
}

}  // namespace
