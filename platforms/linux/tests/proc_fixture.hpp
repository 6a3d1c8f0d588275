#pragma once
// A /proc/<pid> directory for fixture roots: exe link, stat, cmdline, maps, a
// sparse mem, fd links, owner and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/testing/test_support.hpp"

namespace proc_testing {

namespace fs = std::filesystem;
using support::testing::TempDir;

struct FakeProc {
    std::optional<std::string> exe;  // link target (may dangle); none: no link
    std::optional<std::string> stat;
    std::optional<std::string> cmdline;
    std::optional<std::string> maps;
    std::optional<std::pair<std::uint64_t, std::string>> mem;  // offset, bytes (sparse file)
    std::int64_t mtime = 1'650'000'000;
    long mtime_nsec = 250'000'000;
    std::optional<uid_t> uid;
    // fd/<number> -> link text ("socket:[12]", "pipe:[3]", "/tmp/f", ...).
    std::map<std::string, std::string> fds;
};

inline void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// <tmp>/proc/<name>/mem as a sparse file holding `chunks` at their offsets.
inline void write_sparse_mem(const TempDir& tmp, const std::string& name,
                             const std::map<std::uint64_t, std::string>& chunks) {
    const fs::path mem = tmp / "proc" / name / "mem";
    const int fd = ::open(mem.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    for (const auto& [offset, bytes] : chunks) {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
}

inline void add_proc(const TempDir& tmp, const std::string& name, const FakeProc& p) {
    const fs::path dir = tmp / "proc" / name;
    fs::create_directories(dir);
    if (p.exe) fs::create_symlink(*p.exe, dir / "exe");
    if (p.stat) tmp.write(fs::path("proc") / name / "stat", *p.stat);
    if (p.cmdline) tmp.write(fs::path("proc") / name / "cmdline", *p.cmdline);
    if (p.maps) tmp.write(fs::path("proc") / name / "maps", *p.maps);
    if (p.mem) write_sparse_mem(tmp, name, {{p.mem->first, p.mem->second}});
    if (!p.fds.empty()) {
        fs::create_directories(dir / "fd");
        for (const auto& [fd, target] : p.fds) fs::create_symlink(target, dir / "fd" / fd);
    }
    if (p.uid) {
        ASSERT_EQ(::chown(dir.c_str(), *p.uid, 0), 0);
    }
    set_mtime(dir, p.mtime, p.mtime_nsec);
}

}  // namespace proc_testing
