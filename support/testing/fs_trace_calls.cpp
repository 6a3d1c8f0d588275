// The C library calls an FsTrace records, defined in the test executable so
// that they come before the C library's own. Each forwards to the next
// definition. Built without the large-file settings: `open` and `open64` (and
// `openat`, `openat64`) are then two functions, and both are defined here.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/testing/fs_trace_record.hpp"

using support::testing::FsCall;
using support::testing::FsFailure;
namespace detail = support::testing::fs_trace_detail;

namespace {

// `RTLD_NEXT` starts the search after the object that holds this code, so the result is the C
// library's function and not the definition below, which would call itself without end. `F` must
// match the real signature, because the cast checks nothing.
template <class F>
F next_definition(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Calls made while recording are forwarded unrecorded.
thread_local bool t_inside = false;

// The destructor writes false and not the earlier value, so two of these must not nest on a
// thread. The functions below keep to that by creating one only after `recording()` gave true.
struct Inside {
    Inside() { t_inside = true; }
    ~Inside() { t_inside = false; }
};

bool recording() { return !t_inside && detail::armed(); }

std::string fd_path(int fd) {
    char link[64];
    ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    // `readlink` adds no terminating zero, so the string is built from the returned length. A
    // descriptor that is not open gives an empty path.
    ssize_t n = ::readlink(link, buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// `name` taken relative to `dirfd`, its folder resolved (links, "..").
std::string at_path(int dirfd, const char* name) {
    std::string full = name ? name : "";
    // An absolute name ignores `dirfd`, as the system calls do. A null or empty name becomes the
    // base folder itself.
    if (full.empty() || full.front() != '/') {
        std::string base;
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            if (::getcwd(cwd, sizeof cwd)) base = cwd;
        } else {
            base = fd_path(dirfd);
        }
        full = full.empty() ? base : base + "/" + full;
    }
    auto slash = full.find_last_of('/');
    if (slash == std::string::npos) return full;
    // Only the folder goes through `realpath`; the last part stays as given, because it may not
    // exist yet or may be a link that the call itself acts on. With "/w/a" as base and "../b/f" as
    // name, the folder "/w/a/../b" becomes "/w/b" (no links involved) and the result is "/w/b/f".
    std::string parent = slash == 0 ? "/" : full.substr(0, slash);
    char real[PATH_MAX];
    if (!::realpath(parent.c_str(), real)) return full;
    std::string out = real;
    // For "/f" the folder is "/" itself, and a second slash would give "//f".
    if (out != "/") out += '/';
    return out + full.substr(slash + 1);
}

FsCall sync_call(FsCall::Kind kind, int fd) {
    FsCall call;
    call.kind = kind;
    call.path = fd_path(fd);
    // When `fstat` fails, mode, directory and content keep their defaults and the call is still
    // recorded.
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        call.mode = st.st_mode & 07777;
        call.directory = S_ISDIR(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            char link[64];
            ::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            // Opening the file anew through its link gives a separate offset that starts at 0, so
            // the caller's position stays put and a write-only descriptor can be read too. This
            // reaches the `open` defined below, which forwards it unrecorded because `t_inside` is
            // set.
            int in = ::open(link, O_RDONLY | O_CLOEXEC);
            if (in >= 0) {
                char buf[65536];
                ssize_t n = 0;
                while (call.content.size() < (1u << 20) && (n = ::read(in, buf, sizeof buf)) > 0)
                    call.content.append(buf, static_cast<std::size_t>(n));
                ::close(in);
            }
        }
    }
    return call;
}

// Runs `real` unless a failure is set for `failure`; records `call` with the result.
template <class Real>
int finish(FsCall call, FsFailure failure, Real&& real) {
    // Asked before `real` runs, so that a set failure leaves the file system untouched: a rename
    // made to fail has moved nothing.
    int error = detail::failure(failure);
    int result;
    if (error != 0) {
        result = -1;
    } else {
        result = real();
        // Saved at once, since `record` may change errno before it is put back for the caller.
        error = errno;
    }
    call.result = result;
    detail::record(std::move(call));
    errno = error;
    return result;
}

int traced_sync(FsCall::Kind kind, int fd) {
    using Fn = int (*)(int);
    static Fn real_fsync = next_definition<Fn>("fsync");
    static Fn real_fdatasync = next_definition<Fn>("fdatasync");
    Fn real = kind == FsCall::Kind::Fsync ? real_fsync : real_fdatasync;
    if (!recording()) return real(fd);
    Inside inside;
    // Taken before the real sync, so the record shows the file as it stood at the call. Its
    // `directory` flag also picks which of the two sync failures applies.
    FsCall call = sync_call(kind, fd);
    const FsFailure failure = call.directory ? FsFailure::FsyncDirectory : FsFailure::FsyncFile;
    return finish(std::move(call), failure, [&] { return real(fd); });
}

int traced_rename(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, bool at) {
    using At = int (*)(int, const char*, int, const char*);
    using Plain = int (*)(const char*, const char*);
    static At real_at = next_definition<At>("renameat");
    static Plain real_plain = next_definition<Plain>("rename");
    // Plain `rename` still goes to the C library's `rename`; the `AT_FDCWD` arguments it comes
    // with serve only the record.
    auto real = [&] { return at ? real_at(olddirfd, oldpath, newdirfd, newpath) : real_plain(oldpath, newpath); };
    if (!recording()) return real();
    Inside inside;
    FsCall call;
    call.kind = FsCall::Kind::Rename;
    // Names and mode are gathered before the rename, because after it the old name no longer leads
    // to the file.
    call.path = at_path(olddirfd, oldpath);
    call.target = at_path(newdirfd, newpath);
    struct stat st {};
    // `AT_SYMLINK_NOFOLLOW` because a rename moves a link itself and not its target. The mode
    // stays 0 when the source is missing.
    if (::fstatat(olddirfd, oldpath, &st, AT_SYMLINK_NOFOLLOW) == 0) call.mode = st.st_mode & 07777;
    return finish(std::move(call), FsFailure::Rename, real);
}

// A call that names a path (an open or a stat), recorded with its result.
template <class Real>
int traced_named(FsCall::Kind kind, int dirfd, const char* path, Real&& real) {
    if (!recording()) return real();
    Inside inside;
    FsCall call;
    call.kind = kind;
    call.path = at_path(dirfd, path);
    // `real` runs each time, because no `FsFailure` covers opens or stats. Failed calls are
    // recorded too, with -1 as their result.
    int result = real();
    int error = errno;
    call.result = result;
    detail::record(std::move(call));
    errno = error;
    return result;
}

template <class Real>
int traced_open(int dirfd, const char* path, Real&& real) {
    return traced_named(FsCall::Kind::Open, dirfd, path, std::forward<Real>(real));
}

// A stat by name (stat, lstat, fstatat, statx and their 64-bit names); a
// stat of a descriptor (fstat, or fstatat with AT_EMPTY_PATH) names no path
// and is not recorded.
template <class Real>
int traced_stat(int dirfd, const char* path, Real&& real) {
    if (path == nullptr || *path == '\0') return real();
    return traced_named(FsCall::Kind::Stat, dirfd, path, std::forward<Real>(real));
}

mode_t mode_argument(int flags, va_list args) {
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. `O_TMPFILE` is compared as a whole because it includes the `O_DIRECTORY` bit:
    // a plain folder open would otherwise count.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(args, int));
    return 0;
}

}  // namespace

extern "C" {

int fsync(int fd) { return traced_sync(FsCall::Kind::Fsync, fd); }

int fdatasync(int fd) { return traced_sync(FsCall::Kind::Fdatasync, fd); }

int rename(const char* oldpath, const char* newpath) __THROW {
    return traced_rename(AT_FDCWD, oldpath, AT_FDCWD, newpath, false);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) __THROW {
    return traced_rename(olddirfd, oldpath, newdirfd, newpath, true);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) __THROW {
    using Fn = int (*)(int, const char*, int, const char*, int);
    static Fn real = next_definition<Fn>("linkat");
    auto forward = [&] { return real(olddirfd, oldpath, newdirfd, newpath, flags); };
    if (!recording()) return forward();
    Inside inside;
    FsCall call;
    call.kind = FsCall::Kind::Link;
    call.path = at_path(olddirfd, oldpath);
    call.target = at_path(newdirfd, newpath);
    return finish(std::move(call), FsFailure::Link, forward);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    // The mode is read here because a variadic list cannot be handed on to another `...` function.
    // The real call then gets a mode each time, 0 when the caller gave none.
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    using Fn = int (*)(const char*, int, ...);
    static Fn real = next_definition<Fn>("open");
    return traced_open(AT_FDCWD, path, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    using Fn = int (*)(const char*, int, ...);
    static Fn real = next_definition<Fn>("open64");
    return traced_open(AT_FDCWD, path, [&] { return real(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    using Fn = int (*)(int, const char*, int, ...);
    static Fn real = next_definition<Fn>("openat");
    return traced_open(dirfd, path, [&] { return real(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    using Fn = int (*)(int, const char*, int, ...);
    static Fn real = next_definition<Fn>("openat64");
    return traced_open(dirfd, path, [&] { return real(dirfd, path, flags, mode); });
}

int stat(const char* path, struct stat* buf) __THROW {
    using Fn = int (*)(const char*, struct stat*);
    static Fn real = next_definition<Fn>("stat");
    return traced_stat(AT_FDCWD, path, [&] { return real(path, buf); });
}

int stat64(const char* path, struct stat64* buf) __THROW {
    using Fn = int (*)(const char*, struct stat64*);
    static Fn real = next_definition<Fn>("stat64");
    return traced_stat(AT_FDCWD, path, [&] { return real(path, buf); });
}

int lstat(const char* path, struct stat* buf) __THROW {
    using Fn = int (*)(const char*, struct stat*);
    static Fn real = next_definition<Fn>("lstat");
    // Recorded as the same kind as `stat`. The last part of the path is not resolved, so for a
    // link it names the link and not its target.
    return traced_stat(AT_FDCWD, path, [&] { return real(path, buf); });
}

int lstat64(const char* path, struct stat64* buf) __THROW {
    using Fn = int (*)(const char*, struct stat64*);
    static Fn real = next_definition<Fn>("lstat64");
    return traced_stat(AT_FDCWD, path, [&] { return real(path, buf); });
}

int fstatat(int dirfd, const char* path, struct stat* buf, int flags) __THROW {
    using Fn = int (*)(int, const char*, struct stat*, int);
    static Fn real = next_definition<Fn>("fstatat");
    return traced_stat(dirfd, path, [&] { return real(dirfd, path, buf, flags); });
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) __THROW {
    using Fn = int (*)(int, const char*, struct stat64*, int);
    static Fn real = next_definition<Fn>("fstatat64");
    return traced_stat(dirfd, path, [&] { return real(dirfd, path, buf, flags); });
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) __THROW {
    using Fn = int (*)(int, const char*, int, unsigned int, struct statx*);
    static Fn real = next_definition<Fn>("statx");
    return traced_stat(dirfd, path, [&] { return real(dirfd, path, flags, mask, buf); });
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    using Fn = ssize_t (*)(void*, size_t, unsigned int);
    static Fn real = next_definition<Fn>("getrandom");
    if (recording()) {
        // Not recorded, only made to fail: the caller then gets -1 and an untouched buffer. A
        // request made on this thread while another call is being recorded gets real bytes,
        // because `recording()` is false then.
        if (int error = detail::failure(FsFailure::Getrandom); error != 0) {
            errno = error;
            return -1;
        }
    }
    return real(buffer, length, flags);
}

}  // extern "C"
