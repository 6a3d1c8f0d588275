// The two-step replace (`FileReplacement`): a file ready before its contents
// are known, the mode a plain create gives, an owner handed over, and the
// in-place fallback where no temporary file can be made or the target is a
// mount point.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platforms/linux/install/files.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/fs_trace.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/namespace.hpp"

namespace {

namespace fs = std::filesystem;
using linux_survey::install::FileOwner;
using linux_survey::install::FileReplacement;
using linux_survey::install::NewFileMode;
using linux_survey::install::open_directory;
using linux_survey::install::ReplaceOptions;
using linux_survey::install::ReplaceStep;
using support::IoError;
using support::testing::FsFailure;
using support::testing::FsTrace;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;

// Drives `FileReplacement` through its order of calls: open the directory, `begin` with the
// options, then `commit` with a function that writes to a descriptor, or drop the object. `begin`
// settles whether a temporary file or the target itself will be written, and `in_place` reports
// which; a refused rename can still turn to the target during `commit`. Contents, mode, inode and
// directory entries are then compared. `FsTrace` makes chosen system calls fail, and the last test
// produces the same situations with real mounts.
auto in_place_writes(std::string text) {
    // The closure owns the text, so it stays valid after the argument is gone, and the result of
    // `write_all` is passed on for `commit` to see.
    return [text = std::move(text)](int fd) { return support::write_all(fd, text); };
}

// Directory iteration has no fixed order; the set sorts the names, so tests can list them with
// `ElementsAre`. It leaves out "." and "..", but would include a leftover temporary file.
std::set<std::string> in_place_entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
    return names;
}

struct stat in_place_stat(const fs::path& path) {
    struct stat st {};
    // ASSERT macros need a void function, so the failure is only recorded here and the caller goes
    // on with an all-zero struct.
    if (::stat(path.c_str(), &st) != 0) ADD_FAILURE() << "stat " << path;
    return st;
}

using support::testing::ScopedUmask;

// The file exists (as a temporary one) before the contents are known;
// dropping the replacement uncommitted leaves the directory as it was.
TEST(FileReplacement, NothingChangesUntilCommit) {
    TempDir tmp;
    tmp.write("data", "old", 0640);
    auto dir = open_directory(tmp.path());
    ASSERT_THAT(dir, IsOk());
    {
        // The inner block ends without a commit, so the destructor has to remove the temporary
        // file before the entries are listed again.
        auto r = FileReplacement::begin(dir->get(), "data", ReplaceOptions{.mode = NewFileMode::exactly(0640)});
        ASSERT_THAT(r, IsOk());
        EXPECT_FALSE(r->in_place());
        // Two entries: "data" and the temporary file beside it.
        EXPECT_EQ(in_place_entries(tmp.path()).size(), 2u) << "the temporary file is there";
        EXPECT_EQ(slurp(tmp / "data"), "old");
    }
    EXPECT_THAT(in_place_entries(tmp.path()), ::testing::ElementsAre("data"));
    EXPECT_EQ(slurp(tmp / "data"), "old");

    auto r = FileReplacement::begin(dir->get(), "data", ReplaceOptions{.mode = NewFileMode::exactly(0640)});
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->commit(in_place_writes("new")).has_value());
    EXPECT_EQ(slurp(tmp / "data"), "new");
    EXPECT_THAT(in_place_entries(tmp.path()), ::testing::ElementsAre("data"));
    // A commit uses the replacement up; a further one must report an error instead of writing
    // again.
    EXPECT_FALSE(r->commit(in_place_writes("again")).has_value()) << "a second commit";
}

// 0666 less the umask and nothing else, as open(O_CREAT, 0666) gives.
TEST(FileReplacement, UmaskOnlyModeKeepsGroupAndOtherWrite) {
    // Each pair is a umask and 0666 with its bits cleared: 0666 less 022 is 0644, and less 077 is
    // 0600. The masks 002 and 0 matter most, as they leave group or other write permission that a
    // stricter rule would remove.
    for (const auto& [mask, expected] : {std::pair<mode_t, mode_t>{002, 0664}, {022, 0644}, {0, 0666}, {077, 0600}}) {
        SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
        TempDir tmp;
        auto dir = open_directory(tmp.path());
        ASSERT_THAT(dir, IsOk());
        // Declared after the temporary directory is made and opened, so a mask such as 077 affects
        // only the replacement under test.
        ScopedUmask umask(mask);
        auto r = FileReplacement::begin(dir->get(), "new", ReplaceOptions{.mode = NewFileMode::umask_only_less(0666)});
        ASSERT_THAT(r, IsOk());
        ASSERT_TRUE(r->commit(in_place_writes("x")).has_value());
        // The mask 07777 drops the file type bits and keeps permissions, set-ID and sticky bits,
        // so an unexpected special bit would fail too.
        EXPECT_EQ(in_place_stat(tmp / "new").st_mode & 07777, expected);
    }
}

// The owner and group go to the new file (before its mode, so set-ID bits survive).
TEST(FileReplacement, GivesTheOwnerAndThenTheMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    TempDir tmp;
    auto dir = open_directory(tmp.path());
    ASSERT_THAT(dir, IsOk());
    // 06750 is set-user-ID and set-group-ID plus 0750. Linux clears set-ID bits of an executable
    // file when its owner changes, so setting the mode first would leave 0750. The two ids differ
    // so that swapping user and group would show.
    auto r = FileReplacement::begin(dir->get(), "owned",
                                    ReplaceOptions{.mode = NewFileMode::exactly(06750), .owner = FileOwner{4321, 4322}});
    ASSERT_THAT(r, IsOk());
    ASSERT_TRUE(r->commit(in_place_writes("x")).has_value());
    const struct stat st = in_place_stat(tmp / "owned");
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
}

// Where no temporary file can be made, an existing file is written in place:
// untouched until the commit, then truncated and filled, keeping its inode,
// mode and other names. Without the fallback the creation fails as before.
TEST(FileReplacement, InPlaceWhenNoTemporaryFileCanBeMade) {
    TempDir tmp;
    // The old text is longer than the new one, so a write without truncation would leave a tail
    // behind. Mode 0604 differs from the 0600 asked for below, which shows which of the two wins.
    tmp.write("data", "old contents, longer than the new", 0604);
    // A second hard link tells the two ways of writing apart: a rename would give "data" a new
    // inode and leave "other-name" with the old text.
    ASSERT_EQ(::link((tmp / "data").c_str(), (tmp / "other-name").c_str()), 0);
    const ino_t inode = in_place_stat(tmp / "data").st_ino;
    auto dir = open_directory(tmp.path());
    ASSERT_THAT(dir, IsOk());
    {
        FsTrace trace;
        // Makes the creation of the temporary file fail while the directory and the target stay
        // usable.
        trace.fail(FsFailure::Getrandom, ENOSYS);
        auto refused = FileReplacement::begin(dir->get(), "data", ReplaceOptions{.mode = NewFileMode::exactly(0600)});
        ASSERT_FALSE(refused.has_value());
        // The failure names the step as well as the system error, so a caller can tell a failed
        // creation from a failed rename.
        EXPECT_EQ(refused.error().step, ReplaceStep::Create);
        EXPECT_EQ(refused.error().error.raw_os_error(), ENOSYS);

        auto abandoned = FileReplacement::begin(
            dir->get(), "data", ReplaceOptions{.mode = NewFileMode::exactly(0600), .in_place_fallback = true});
        ASSERT_THAT(abandoned, IsOk());
        EXPECT_TRUE(abandoned->in_place());
        // Giving up in place must leave the target untouched; there is no temporary file that
        // could protect the old text.
        abandoned->abandon();
        EXPECT_EQ(slurp(tmp / "data"), "old contents, longer than the new");

        auto r = FileReplacement::begin(dir->get(), "data",
                                        ReplaceOptions{.mode = NewFileMode::exactly(0600), .in_place_fallback = true});
        ASSERT_THAT(r, IsOk());
        ASSERT_TRUE(r->in_place());
        EXPECT_EQ(slurp(tmp / "data"), "old contents, longer than the new") << "not truncated before the commit";
        ASSERT_TRUE(r->commit(in_place_writes("new")).has_value());
    }
    EXPECT_EQ(slurp(tmp / "data"), "new");
    // The new text is visible under both names because the shared inode itself was rewritten.
    EXPECT_EQ(slurp(tmp / "other-name"), "new");
    const struct stat st = in_place_stat(tmp / "data");
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << "the mode asked for a new file is not applied in place";
    EXPECT_THAT(in_place_entries(tmp.path()), ::testing::ElementsAre("data", "other-name"));

    // Nothing there to write in place: the creation's failure stands.
    FsTrace trace;
    trace.fail(FsFailure::Getrandom, ENOSYS);
    // The fallback needs an existing file. It must not create the target directly, since a
    // half-written new file could then be seen under its final name.
    auto missing = FileReplacement::begin(dir->get(), "missing",
                                          ReplaceOptions{.mode = NewFileMode::exactly(0600), .in_place_fallback = true});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().step, ReplaceStep::Create);
}

// A rename refused because the target is a mount point (EBUSY): with the
// fallback the contents are copied in place and the temporary file goes;
// without it the rename's failure is returned and the file stays.
TEST(FileReplacement, RefusedRenameWritesInPlace) {
    for (const bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "fallback" : "no fallback");
        TempDir tmp;
        tmp.write("data", "old contents", 0644);
        const ino_t inode = in_place_stat(tmp / "data").st_ino;
        auto dir = open_directory(tmp.path());
        ASSERT_THAT(dir, IsOk());
        // Declared outside the block so that the result outlives the replacement. By the time the
        // directory is listed, `r` is destroyed and has removed its temporary file in both rounds.
        std::expected<void, linux_survey::install::ReplaceFailure> done;
        {
            auto r = FileReplacement::begin(
                dir->get(), "data", ReplaceOptions{.mode = NewFileMode::exactly(0600), .in_place_fallback = fallback});
            ASSERT_THAT(r, IsOk());
            // Started after `begin`, so the temporary file is created normally and only the rename
            // inside `commit` fails.
            FsTrace trace;
            trace.fail(FsFailure::Rename, EBUSY);
            // 200000 bytes are more than a small copy buffer holds, so copying from the temporary
            // file to the target has to handle more than one piece.
            done = r->commit(in_place_writes(std::string(200000, 'n')));
        }
        if (fallback) {
            // The streamed text is evaluated only when the check fails, so `error()` is not called
            // on a result that holds a value.
            EXPECT_TRUE(done.has_value()) << done.error().error.display();
            EXPECT_EQ(slurp(tmp / "data"), std::string(200000, 'n'));
            EXPECT_EQ(in_place_stat(tmp / "data").st_ino, inode);
            // Still the target's old mode: the 0600 asked for went to the temporary file, and only
            // contents are copied.
            EXPECT_EQ(in_place_stat(tmp / "data").st_mode & 07777, 0644u);
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error().step, ReplaceStep::Rename);
            EXPECT_EQ(done.error().error.raw_os_error(), EBUSY);
            EXPECT_EQ(slurp(tmp / "data"), "old contents");
        }
        EXPECT_THAT(in_place_entries(tmp.path()), ::testing::ElementsAre("data")) << "no temporary file stays";
    }
}

// The real cases: a file bind-mounted over the target (rename refused with
// EBUSY) and a writable file in a read-only directory (no temporary file).
TEST(FileReplacement, MountPointAndReadOnlyDirectoryInANamespace) {
    TempDir scratch;
    // The callback reports through a status and a text instead of gtest assertions; `Checks`
    // collects the mismatches, so one of them does not hide the later ones.
    const auto outcome = rig::in_namespace({}, scratch.path(), [&]() -> std::pair<int, std::string> {
        rig::Checks checks;
        const fs::path writable = scratch / "writable";
        const fs::path ro = scratch / "ro";
        fs::create_directories(writable);
        fs::create_directories(ro);
        // Only these first mounts can lead to a skip, when the host refuses them. Once they have
        // worked, a later mount failure is returned as status 1, a real failure.
        if (::mount("tmpfs", writable.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("tmpfs", ro.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return {rig::is_refusal(errno) ? rig::SKIP_STATUS : 1, rig::errno_text("mount tmpfs")};
        // Each unnamed stream is closed at the end of its statement, so the text is in the file
        // before anything is mounted over it. `ro/target` must be created now, as a bind mount
        // needs an existing file and the directory becomes read-only below.
        std::ofstream(writable / "source") << "old";
        std::ofstream(writable / "target") << "old";
        std::ofstream(ro / "target") << "old";
        // writable/target: a mount point. ro/target: the same file, on a read-only directory.
        if (::mount((writable / "source").c_str(), (writable / "target").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return {1, rig::errno_text("bind mount over target")};
        if (::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return {1, rig::errno_text("remount read-only")};
        // The bind mount brings in a file from the writable tmpfs, so `ro/target` can be written
        // although no entry can be created next to it.
        if (::mount((writable / "source").c_str(), (ro / "target").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return {1, rig::errno_text("bind mount into the read-only directory")};

        std::string expected = "old";
        for (const fs::path& d : {writable, ro}) {
            const std::string label = d.filename().native() + ": ";
            auto dir = open_directory(d);
            if (!dir) return {1, label + dir.error().display()};
            const ReplaceOptions options{.mode = NewFileMode::exactly(0600), .in_place_fallback = true};
            auto r = FileReplacement::begin(dir->get(), "target", options);
            if (!r) return {1, label + "begin: " + r.error().error.display()};
            // In `writable` a temporary file can be made and only the rename at commit is refused,
            // so the replacement does not start in place; in `ro` it must.
            checks.expect(r->in_place() == (d == ro), label + "in place from the start");
            expected = "new from " + d.filename().native();
            auto done = r->commit(in_place_writes(expected));
            checks.expect(done.has_value(), label + (done ? std::string() : done.error().error.display()));
            checks.equal(slurp(d / "target"), expected, label + "contents");
            // Both targets are mounts of `source`, so the text must arrive there in either round.
            // Text found only under the target name would mean that the mount had been replaced or
            // bypassed.
            checks.equal(slurp(writable / "source"), expected, label + "the mounted file itself");
        }
        // A temporary file was made in this directory, so this shows that the refused rename left
        // nothing behind.
        const auto names = in_place_entries(writable);
        checks.equal(std::vector<std::string>(names.begin(), names.end()),
                     std::vector<std::string>{"source", "target"}, "entries");
        return {checks.failures().empty() ? 0 : 1, checks.failures()};
    });
    // The skip is handled first, then death by a signal; only after those does the status tell
    // whether the checks passed.
    if (outcome.skipped) GTEST_SKIP() << "mount namespace not available: " << outcome.text;
    ASSERT_FALSE(outcome.signalled);
    EXPECT_EQ(outcome.status, 0) << outcome.text;
}

}  // namespace
