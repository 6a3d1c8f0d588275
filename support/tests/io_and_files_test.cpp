/*
 * Pins down the text of I/O errors and the behaviour of the host file readers against real files,
 * links, sockets, device nodes and /proc. The file tests build their fixtures in a temporary
 * directory, call the readers by path or by directory descriptor, and compare either the bytes or
 * the exact error text. Because those texts are compared in full, a change of wording in the error
 * type also breaks the reader tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

using support::IoError;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::TempDir;
using testing::Eq;

// Errors made from an errno carry its number in both forms, as ENOENT gives "os error 2" and
// "code: 2". The errors without an errno show only their message, and their debug form is Custom
// with a kind.
TEST(IoError, DisplayAndDebugForms) {
    const IoError missing = IoError::from_errno(ENOENT);
    EXPECT_EQ(missing.display(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
    EXPECT_EQ(IoError::from_errno(EISDIR).display(), "Is a directory (os error 21)");
    EXPECT_EQ(IoError::from_errno(ELOOP).display(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(IoError::not_regular_file().display(), "Not a regular file");
    EXPECT_EQ(IoError::invalid_utf8().display(), "stream did not contain valid UTF-8");
    EXPECT_EQ(IoError::invalid_utf8().debug(),
              R"(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" })");
    EXPECT_EQ(IoError::out_of_memory().display(), "out of memory");
    EXPECT_EQ(IoError::out_of_memory().kind(), support::IoErrorKind::OutOfMemory);
    EXPECT_EQ(IoError::out_of_memory().debug(), R"(Custom { kind: OutOfMemory, error: "out of memory" })");
}

// The prefix goes in front of the whole absolute path. Joining with the filesystem path operator /
// would not do, since an absolute right-hand side replaces the left one. The root itself keeps its
// trailing slash.
TEST(HostRoot, JoinsAbsolutePathsUnderThePrefix) {
    support::HostRoot root;
    EXPECT_EQ(root.path("/proc/1/stat"), "/proc/1/stat");
    root.prefix = "/tmp/fixture";
    EXPECT_EQ(root.path("/proc/1/stat"), "/tmp/fixture/proc/1/stat");
    EXPECT_EQ(root.path("/"), "/tmp/fixture/");
}

TEST(HostFile, ReadsRegularFilesWhole) {
    TempDir dir;
    // 196625 bytes, 17 more than three blocks of 64 KiB, so the content does not end on a block
    // boundary. The NUL at index 5 shows that the length is carried along and not found by
    // searching for a terminator.
    std::string big(3 * 65536 + 17, 'x');
    big[5] = '\0';
    const auto p = dir.write("f.bin", big);
    auto bytes = support::read_host_file(p);
    ASSERT_THAT(bytes, IsOk());
    EXPECT_EQ(*bytes, big);
}

TEST(HostFile, ReadsKernelFilesThatReportSizeZero) {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/status", &st), 0);
    // Makes sure the premise holds: with a reported size of 0, a reader that trusted st_size would
    // return nothing, so the content has to come from reading until end of file.
    ASSERT_EQ(st.st_size, 0);
    auto text = support::read_host_text("/proc/self/status");
    ASSERT_THAT(text, IsOk());
    EXPECT_NE(text->find("Name:"), std::string::npos);
    EXPECT_NE(text->find("VmPeak"), std::string::npos);  // past the first page-sized read
}

TEST(HostFile, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir / "link-to-fifo");
    // The two links point at each other, so resolving either one never ends and the kernel gives
    // up with ELOOP.
    std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
    std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
    const auto sock_path = dir / "sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    // Binding creates the socket's node in the file system, which is what the reader is then
    // pointed at.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    struct Case {
        std::filesystem::path path;
        std::string message;
    };
    const Case cases[] = {
        {fifo, "Not a regular file"},
        {dir / "link-to-fifo", "Not a regular file"},
        {"/dev/null", "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
        {sock_path, "Not a regular file"},
        {dir.path(), "Is a directory (os error 21)"},
        {dir / "missing", "No such file or directory (os error 2)"},
        {dir / "loop-a", "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto r = support::read_host_file(c.path);
        // Stops the test on an unexpected success, because error() may only be called on a result
        // that holds no value.
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().display(), c.message) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    ::close(s);
}

// Opening a device node acts on the device (a watchdog starts its countdown),
// and opening a FIFO without a writer blocks: neither may ever be opened. The
// kernel reports every open of a watched node, so a refusal that opened first
// would show.
TEST(HostFile, DeviceNodesAndFifosAreNeverOpened) {
    TempDir dir;
    const auto device = dir / "null-device";
    // Creating a device node needs a privilege that ordinary users lack, so the test is skipped
    // there instead of failing.
    if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot create a device node here (needs CAP_MKNOD): " << std::strerror(errno);
    }
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(device, dir / "link-to-device");

    // Non-blocking, so that reading an empty event queue returns -1 at once; the counting loop
    // below relies on this to end.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // A watch belongs to the file and not to the name, so an open through link-to-device is
    // counted as well.
    ASSERT_GE(::inotify_add_watch(watch, device.c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    // Counts the opens reported since the last call: reading removes events from the queue, so
    // each call starts afresh.
    auto opens = [&] {
        alignas(inotify_event) char buf[4096];
        int count = 0;
        for (;;) {
            const ssize_t n = ::read(watch, buf, sizeof buf);
            if (n <= 0) return count;
            // Events vary in length: a fixed header followed by `len` bytes of name, so the step
            // to the next one has to add both.
            for (ssize_t off = 0; off < n; off += static_cast<ssize_t>(sizeof(inotify_event)) +
                                                  reinterpret_cast<inotify_event*>(buf + off)->len) {
                if (reinterpret_cast<inotify_event*>(buf + off)->mask & IN_OPEN) ++count;
            }
        }
    };

    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    for (const auto& path : {device, dir / "link-to-device", fifo}) {
        auto r = support::read_host_file(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().display(), "Not a regular file") << path;
        EXPECT_FALSE(support::open_host_file(path)) << path;
        EXPECT_THAT(support::open_host_file_at(dir_fd, path.filename()), IsErrWith(Eq("Not a regular file"))) << path;
    }
    ::close(dir_fd);
    // Has to run before the deliberate open below, which would be counted too.
    EXPECT_EQ(opens(), 0);

    // The watch does see an open: the check above is not vacuous.
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Exactly one, as the previous call left the queue empty and closing a file is not an IN_OPEN
    // event.
    EXPECT_EQ(opens(), 1);
    ::close(watch);
}

TEST(HostFile, TextReaderRefusesInvalidUtf8AndLimitsSize) {
    TempDir dir;
    // In UTF-8 the byte 0xE9 begins a three-byte sequence, but the file ends right after it, so
    // the text is invalid.
    auto bad = support::read_host_text(dir.write("latin1", "caf\xe9"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "stream did not contain valid UTF-8");
    auto big = support::read_host_file(dir.write("big", std::string(2000, 'a')), 1000);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "File too large");
}

// A file of exactly the limit is read whole, one byte more is refused; also
// where the limit falls inside a later read than the first.
TEST(HostFile, LimitBoundaryIsExact) {
    TempDir dir;
    struct Case {
        std::uint64_t limit;
        std::uint64_t size;
        bool fits;
    };
    // A limit of 0 means zero bytes, not unlimited: an empty file fits and one byte does not.
    // 131077 is two blocks of 64 KiB plus 5 bytes, which puts the limit well past the start of the
    // file.
    const Case cases[] = {
        {0, 0, true},           {0, 1, false},         {1000, 999, true},
        {1000, 1000, true},     {1000, 1001, false},   {1000, 70000, false},
        {131077, 131077, true}, {131077, 131078, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", size " + std::to_string(c.size));
        const std::string content(c.size, 'a');
        const auto path = dir.write("f", content);
        auto bytes = support::read_host_file(path, c.limit);
        auto text = support::read_host_text(path, c.limit);
        // Text already in the string shows that read_to_end appends and does not overwrite.
        std::string appended = "kept";
        auto file = support::open_host_file(path);
        ASSERT_THAT(file, IsOk());
        auto whole = file->read_to_end(appended, c.limit);
        if (c.fits) {
            EXPECT_THAT(bytes, support::testing::IsOkAnd(Eq(content)));
            EXPECT_THAT(text, support::testing::IsOkAnd(Eq(content)));
            ASSERT_THAT(whole, IsOk());
            EXPECT_EQ(appended, "kept" + content);
        } else {
            EXPECT_THAT(bytes, IsErrWith(Eq("File too large")));
            EXPECT_THAT(text, IsErrWith(Eq("File too large")));
            EXPECT_THAT(whole, IsErrWith(Eq("File too large")));
            // Even a refused read may leave bytes behind, but no more than the limit after the 4
            // of "kept": at a limit of 1000, at most 1004.
            EXPECT_LE(appended.size(), 4 + c.limit);
        }
    }
}

// The target need not exist, since the link's text is read without following it. At 1000
// characters it must come back uncut.
TEST(HostFile, ReadLinkGrowsItsBuffer) {
    TempDir dir;
    const std::string target(1000, 'a');
    std::filesystem::create_symlink(target, dir / "long");
    auto text = support::read_link(dir / "long");
    ASSERT_THAT(text, IsOk());
    EXPECT_EQ(*text, target);
}

// The open relative to a directory descriptor: names are taken from that
// directory whatever the working directory, links are followed, and it
// refuses and reports as the open by path does.
TEST(HostFile, OpenRelativeToADirectory) {
    TempDir dir;
    dir.write("logs/a.log", "first\n");
    dir.write("outside.txt", "outer\n");
    std::filesystem::create_directory(dir / "logs/sub");
    // A relative target is resolved from the directory holding the link, here logs, while the link
    // named loop points to itself.
    std::filesystem::create_symlink("a.log", dir / "logs/link");
    std::filesystem::create_symlink("loop", dir / "logs/loop");
    const int dir_fd = ::open((dir / "logs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    struct Case {
        std::string name;
        std::string result;  // the content, or the error's text
    };
    // The last name is built with an explicit length of 7, since the constructor would otherwise
    // stop at the NUL and yield the valid name a.log. It must be refused and not silently
    // shortened to that file.
    const std::vector<Case> cases = {
        {"a.log", "first\n"},
        {"link", "first\n"},
        {"../outside.txt", "outer\n"},
        {"sub", "Is a directory (os error 21)"},
        {"missing", "No such file or directory (os error 2)"},
        {"loop", "Too many levels of symbolic links (os error 40)"},
        {std::string("a.log\0x", 7), "path contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(support::debug_quote(c.name));
        auto file = support::open_host_file_at(dir_fd, c.name);
        // Both outcomes are compared with the same field, so a case that expects content but gets
        // an error fails here on the differing text.
        if (!file) {
            EXPECT_EQ(file.error().display(), c.result);
            continue;
        }
        std::string bytes;
        ASSERT_THAT(file->read_to_end(bytes), IsOk());
        EXPECT_EQ(bytes, c.result);
        // The status belongs to the file finally reached: for link it gives the 6 bytes of a.log,
        // not the 5 characters of the link's own target.
        EXPECT_EQ(static_cast<std::uint64_t>(file->status().st_size), c.result.size());
    }
    ::close(dir_fd);
}
