#pragma once
// Fixture trees and a Lua state with `zorv.fs` for the listing tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "response/api_groups.hpp"
#include "response/fs.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"

namespace fs_testing {

namespace stdfs = std::filesystem;

inline void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void make_dir(const std::string& path) { check(::mkdir(path.c_str(), 0755) == 0, "mkdir " + path); }
inline void make_file(const std::string& path, std::size_t size = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "create " + path);
    const std::string bytes(size, 'x');
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    check(written, "write " + path);
}
inline void make_link(const std::string& target, const std::string& path) {
    check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}
inline void set_mtime(const std::string& path, std::int64_t seconds, long nanos = 0) {
    const timespec t[2] = {{seconds, nanos}, {seconds, nanos}};
    check(::utimensat(AT_FDCWD, path.c_str(), t, 0) == 0, "utimensat " + path);
}
// A bound Unix socket at `path` (the file stays after the socket is closed).
inline void make_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    check(path.size() < sizeof(address.sun_path), "socket path too long " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    check(bound, "bind " + path);
}

// The names of a directory in the order the system reads them.
inline std::vector<std::string> readdir_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    check(d != nullptr, "opendir " + dir);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

inline bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a tree of any depth (a cleanup by full path fails past 4096 bytes).
inline void remove_tree(const std::string& path) { (void)support::run_command({"rm", "-rf", "--", path}); }

// A directory removed with `remove_tree` at the end of the test.
class DeepTempDir {
public:
    DeepTempDir() {
        std::string name = (stdfs::temp_directory_path() / "zorv-fs-XXXXXX").native();
        check(::mkdtemp(name.data()) != nullptr, "mkdtemp");
        path_ = name;
    }
    ~DeepTempDir() { remove_tree(path_); }
    DeepTempDir(const DeepTempDir&) = delete;
    DeepTempDir& operator=(const DeepTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

inline void fs_only_group(response::Registrar& r) { response::fs::fs_group(r); }
inline const response::GroupRow FS_ROWS[] = {{7, fs_only_group}};

// A state whose `zorv` holds `fs`, with `root` as a global.
inline response::LuaState fs_state(const std::string& root, response::StateOptions options = {}) {
    auto state = response::LuaState::create(std::move(options));
    if (!state) throw std::runtime_error(state.error().display());
    if (auto r = response::install_zorv_table(*state); !r) throw std::runtime_error(r.error().display());
    auto run = std::make_shared<response_testing::TestRun>();
    if (auto r = response::register_groups(*state, response::RunRef(run), FS_ROWS); !r) {
        throw std::runtime_error(r.error().display());
    }
    lua_pushlstring(state->get(), root.data(), root.size());
    lua_setglobal(state->get(), "root");
    // describe(e): "path|name|size|kind|modified" with "$R" for the root; kind
    // "d" or "f"; the size of a directory (which depends on the file system) as "-".
    const auto prelude = response_testing::outcome(*state, R"(
        function describe(e)
          local p = e:path()
          p = p and (p:sub(1, #root) == root and ('$R' .. p:sub(#root + 1)) or p) or '<nil>'
          assert(e:is_dir() ~= e:is_file())
          return p .. '|' .. e:name() .. '|' .. (e:is_dir() and '-' or e:size()) .. '|' ..
                 (e:is_dir() and 'd' or 'f') .. '|' ..
                 (e:modified() or '-')
        end
        function listed(...)
          out = {}
          for i, e in ipairs(zorv.fs.ls(...)) do out[i] = describe(e) end
        end
        function streamed(...)
          out = {}
          local it = zorv.fs.ls_stream(...)
          for e in function() return it:next() end do out[#out + 1] = describe(e) end
          assert(it:next() == nil and it:next() == nil)
        end
    )");
    if (!prelude.empty()) throw std::runtime_error(prelude);
    return std::move(*state);
}

// The global sequence `out` as texts.
inline std::vector<std::string> out_lines(response::LuaState& state) {
    lua_State* L = state.get();
    std::vector<std::string> lines;
    lua_getglobal(L, "out");
    if (lua_istable(L, -1)) {
        for (lua_Integer i = 1;; ++i) {
            if (lua_rawgeti(L, -1, i) != LUA_TSTRING) {
                lua_pop(L, 1);
                break;
            }
            std::size_t n = 0;
            const char* s = lua_tolstring(L, -1, &n);
            lines.emplace_back(s, n);
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return lines;
}

// Runs `code` and gives `out`; a failure gives {"failed: " + its text}.
inline std::vector<std::string> lines_of(response::LuaState& state, const std::string& code) {
    const std::string failure = response_testing::outcome(state, code);
    if (!failure.empty()) return {"failed: " + failure};
    return out_lines(state);
}

// The number of descriptors this process holds.
inline std::size_t open_descriptors() { return readdir_names("/proc/self/fd").size() - 1; }

// Lowers this process's descriptor limit for the life of the object.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        check(::getrlimit(RLIMIT_NOFILE, &saved_) == 0, "getrlimit");
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        check(::setrlimit(RLIMIT_NOFILE, &lowered) == 0, "setrlimit");
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

}  // namespace fs_testing
