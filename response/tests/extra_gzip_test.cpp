// zorv.gzip: the stream it writes (checked with gzip itself), the files it
// refuses before touching anything, its usage and level rules, a write that
// hits the file-size limit, and the run's stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"
#include "support/command.hpp"

namespace {

namespace fs = std::filesystem;
using namespace extra_testing;
using ::testing::HasSubstr;
using support::testing::slurp;
using support::testing::TempDir;

// A Lua string literal of `path`.
std::string quoted(const fs::path& path) {
    // Escapes the quote and the backslash and nothing else, so the path must not contain a line
    // break.
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// "value | error" of zorv.gzip(args).
std::string gzip_pair(response::LuaState& state, const std::string& args) {
    // args is Lua source, so a caller can add an expression such as " .. '.gz'" after a quoted
    // path. The inner function joins both results: success reads "true | nil", a failure "nil |
    // message".
    return eval(state, "(function(a, b) return tostring(a) .. ' | ' .. tostring(b) end)(zorv.gzip(" + args + "))");
}

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // getrandom may give fewer bytes than asked for or be interrupted, so the loop goes on until
    // the string is full.
    for (std::size_t at = 0; at < n;) {
        const ssize_t got = ::getrandom(bytes.data() + at, n - at, 0);
        if (got > 0) at += static_cast<std::size_t>(got);
    }
    return bytes;
}

// What gzip -dc makes of `file`, or "gzip failed: ...".
std::string gunzip(const fs::path& file) {
    // gzip checks the stream's checksum and length itself, so a damaged file shows up as a
    // non-zero exit status.
    const auto r = support::run_command({"gzip", "-dc", file.string()});
    if (!r) return "gzip failed: " + r.error().display();
    if (r->exit_code() != 0) return "gzip failed: " + r->err;
    return r->out;
}

struct Fixture {
    TempDir tmp;
    // Written through tmp, which must therefore be declared before it.
    fs::path p = tmp.write("p", "some text to keep, some text to keep, some text to keep\n");
    // Kept in memory so that tests can show later that the source was not changed.
    std::string original = slurp(p);
};

TEST(Gzip, CompressesIntoAStreamGzipRestores) {
    Fixture f;
    auto state = api_state();
    EXPECT_EQ(gzip_pair(state, quoted(f.p) + ", " + quoted(f.p) + " .. '.gz', 12"), "true | nil");
    const std::string stream = slurp(f.tmp / "p.gz");
    // The ten-byte header: the two magic bytes, method 8 (deflate), no flags, four zero bytes for
    // the time, no extra flags, and 255 for an unknown system. The length is passed because the
    // text holds zero bytes.
    EXPECT_EQ(stream.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
    EXPECT_EQ(gunzip(f.tmp / "p.gz"), f.original);
    // An existing longer destination is cut to the new stream; an empty source makes a valid stream.
    f.tmp.write("long.gz", std::string(100000, 'z'));
    f.tmp.write("empty", "");
    EXPECT_EQ(gzip_pair(state, quoted(f.p) + ", " + quoted(f.tmp / "long.gz")), "true | nil");
    // Left-over z bytes after the stream would make gzip complain about trailing garbage and exit
    // non-zero, so this also proves the cut.
    EXPECT_EQ(gunzip(f.tmp / "long.gz"), f.original);
    EXPECT_EQ(gzip_pair(state, quoted(f.tmp / "empty") + ", " + quoted(f.tmp / "empty.gz")), "true | nil");
    EXPECT_EQ(gunzip(f.tmp / "empty.gz"), "");
    // A source larger than one read, of bytes that do not compress.
    const std::string big = random_bytes(300000);
    f.tmp.write("big", big);
    EXPECT_EQ(gzip_pair(state, quoted(f.tmp / "big") + ", " + quoted(f.tmp / "big.gz") + ", 1"), "true | nil");
    EXPECT_EQ(gunzip(f.tmp / "big.gz"), big);
}

TEST(Gzip, LevelIsTheThirdWhenALuaInteger0To9Else6) {
    Fixture f;
    auto state = api_state();
    // The header's extra-flags byte tells the level: 04 below 2, 02 at 9, else 00.
    const std::pair<const char*, char> cases[] = {
        {"0", '\x04'}, {"1", '\x04'}, {"2", '\0'},   {"6", '\0'},    {"9", '\x02'}, {"'9'", '\0'},
        {"9.0", '\0'}, {"-1", '\0'},  {"12", '\0'},  {"nil", '\0'},  {"{}", '\0'},
    };
    for (const auto& [level, xfl] : cases) {
        // The same file is written for each level, so a stale header from the row before would be
        // noticed wherever the byte changes.
        const fs::path out = f.tmp / "out.gz";
        EXPECT_EQ(gzip_pair(state, quoted(f.p) + ", " + quoted(out) + ", " + level), "true | nil") << level;
        const std::string stream = slurp(out);
        ASSERT_GE(stream.size(), 10u) << level;
        // Offset 8 follows the magic (2 bytes), the method, the flags and the time (4 bytes).
        EXPECT_EQ(stream[8], xfl) << level;
        EXPECT_EQ(gunzip(out), f.original) << level;
    }
}

TEST(Gzip, TheSourceItselfAsDestinationIsRefusedUntouched) {
    Fixture f;
    auto state = api_state();
    fs::create_hard_link(f.p, f.tmp / "hard");
    fs::create_symlink(f.p, f.tmp / "soft");
    // The folder has to exist for the path "d/../p" to resolve.
    fs::create_directory(f.tmp / "d");
    // Four names for one file. Comparing the paths as text would catch just the first; the hard
    // link does not even resolve to another path.
    for (const fs::path& destination : {f.p, f.tmp / "hard", f.tmp / "soft", f.tmp / "d" / ".." / "p"}) {
        EXPECT_EQ(gzip_pair(state, quoted(f.p) + ", " + quoted(destination)),
                  "nil | source and destination are the same file")
            << destination;
        // Opening the destination for writing with truncation would already have emptied the
        // source.
        EXPECT_EQ(slurp(f.p), f.original) << destination;
    }
    // Through a link as the source too.
    EXPECT_EQ(gzip_pair(state, quoted(f.tmp / "soft") + ", " + quoted(f.tmp / "hard")),
              "nil | source and destination are the same file");
    EXPECT_EQ(slurp(f.p), f.original);
}

TEST(Gzip, FilesThatAreNotRegularAreRefusedAtOnceUnopened) {
    Fixture f;
    auto state = api_state();
    // Opening a fifo can block until the other end is opened, which the time limit below would
    // show.
    ASSERT_EQ(::mkfifo((f.tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", f.tmp / "null");
    const fs::path socket_path = f.tmp / "sock";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte less than its size is copied, so the name stays
    // terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the socket's file.
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_directory(f.tmp / "dir");
    const std::string q = quoted(f.tmp / "q");
    const std::string p = quoted(f.p);
    // A path with a zero byte is refused as a whole; passed on as a C string it would be cut to
    // "/etc/passwd". /dev/zero has no end, so reading it would not finish.
    const std::pair<std::string, std::string> cases[] = {
        {p + ", " + quoted(f.tmp / "fifo"), "nil | Not a regular file"},
        {p + ", " + quoted(f.tmp / "null"), "nil | Not a regular file"},
        {p + ", " + quoted(socket_path), "nil | Not a regular file"},
        {quoted(f.tmp / "fifo") + ", " + q, "nil | Not a regular file"},
        {"'/dev/zero', " + q, "nil | Not a regular file"},
        {quoted(f.tmp / "dir") + ", " + q, "nil | Is a directory (os error 21)"},
        {p + ", " + quoted(f.tmp / "dir"), "nil | Is a directory (os error 21)"},
        {p + ", " + quoted(f.tmp / "missing" / "q"), "nil | No such file or directory (os error 2)"},
        {quoted(f.tmp / "missing") + ", " + q, "nil | No such file or directory (os error 2)"},
        {"'/etc/passwd\\0x', " + q, "nil | path contains a NUL byte"},
        {p + ", " + quoted(f.tmp / "q") + " .. '\\0x'", "nil | path contains a NUL byte"},
    };
    for (const auto& [args, result] : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(gzip_pair(state, args), result) << args;
        EXPECT_LT(seconds_since(start), 1.0) << args;
        // q is the destination in the rows with a bad source, so its absence shows that the source
        // is checked before the destination is created.
        EXPECT_FALSE(fs::exists(f.tmp / "q")) << args;
    }
    ::close(sock);
    EXPECT_EQ(slurp(f.p), f.original);
}

TEST(Gzip, UsageThenPathsAsStrictTexts) {
    Fixture f;
    auto state = api_state();
    const std::string usage =
        "runtime error: Invalid argument, must be: gzip(string, string, level), where level is optional (0-9)";
    const std::string p = quoted(f.p);
    // The types come first: a lone '\xff' gets the usage text, not a decoding error. Numbers are
    // not taken as paths, although Lua could turn them into strings. Decoding is reached once both
    // arguments are strings.
    const std::pair<std::string, std::string> cases[] = {
        {"zorv.gzip()", usage},
        {"zorv.gzip(" + p + ")", usage},
        {"zorv.gzip('\\xff')", usage},
        {"zorv.gzip(1, " + p + ")", usage},
        {"zorv.gzip(" + p + ", 2)", usage},
        {"zorv.gzip(" + p + ", {})", usage},
        {"zorv.gzip(nil, " + p + ")", usage},
        {"zorv.gzip(" + p + ", 'x\\xff')",
         "error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 1)"},
        {"zorv.gzip('\\xc3', " + p + ")",
         "error converting Lua string to &str (incomplete utf-8 byte sequence from index 0)"},
    };
    for (const auto& [code, error] : cases) EXPECT_EQ(raised(state, code), error) << code;
}

TEST(Gzip, TheDestinationIsCreatedWithMode0666LessTheUmask) {
    Fixture f;
    auto state = api_state();
    // The umask belongs to the whole process, so it is put back before the results are checked.
    // 0666 without the bits of 027 is 0640.
    const mode_t saved = ::umask(027);
    EXPECT_EQ(gzip_pair(state, quoted(f.p) + ", " + quoted(f.tmp / "new.gz")), "true | nil");
    ::umask(saved);
    EXPECT_EQ(fs::status(f.tmp / "new.gz").permissions(), fs::perms(0640));
}

TEST(Gzip, AWritePastTheFileSizeLimitFailsKeepingWhatWasWritten) {
    Fixture f;
    // Random bytes do not compress, so about 1 MiB of output is certain to meet a limit of 64 KiB.
    const fs::path source = f.tmp.write("random", random_bytes(1 << 20));
    const fs::path destination = f.tmp / "random.gz";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Empties the stdio buffers, so the child does not start with a copy of output it could print
    // again.
    std::fflush(nullptr);
    // The limit is set in a child because it holds for the whole process, and a lowered hard limit
    // cannot be raised again without privilege.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // 65536 bytes as both soft and hard limit. By default SIGXFSZ ends the process; with the
        // signal ignored, the write fails with an error that gzip can return.
        const rlimit limit{64 * 1024, 64 * 1024};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        std::string result;
        // An exception must not leave this branch, or the child would go on running the parent's
        // tests. Its text is sent as the result instead.
        try {
            auto state = api_state();
            result = gzip_pair(state, quoted(source) + ", " + quoted(destination));
        } catch (const std::exception& e) {
            result = e.what();
        }
        (void)support::write_all(fds[1], result);
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reading ends when the last write end closes, at the child's exit. That is why the parent has
    // closed its own copy first.
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(result, "nil | File too large (os error 27)");
    const std::string kept = slurp(destination);
    // The kernel accepts a write up to the limit and fails the next one, so the file ends at
    // exactly 65536 bytes and is not removed.
    EXPECT_EQ(kept.size(), 64u * 1024);
    EXPECT_TRUE(kept.starts_with("\x1f\x8b\x08")) << "what was written stays";
}

TEST(Gzip, ALongCopyEndsAtTheRunsStop) {
    Fixture f;
    const fs::path source = f.tmp.write("big", random_bytes(1 << 20));
    std::stop_source stop;
    // The hook never fires here: only the copy itself can see the stop.
    auto state = api_state({.stop = stop.get_token(), .hook_interval = 1 << 30});
    // Requested before the call starts, so the copy can meet the stop without relying on timing.
    stop.request_stop();
    const std::string failure =
        outcome(state, "done = zorv.gzip(" + quoted(source) + ", " + quoted(f.tmp / "big.gz") + ")");
    EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_EQ(lua_getglobal(state.get(), "done"), LUA_TNIL);
    // The destination was created, but a whole stream of random bytes would be larger than the 1
    // MiB source, so a smaller file proves that the copy ended early.
    EXPECT_LT(fs::file_size(f.tmp / "big.gz"), 1u << 20);
}

}  // namespace
