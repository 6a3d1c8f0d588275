#include "response/shell_commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "support/command.hpp"

extern char** environ;

namespace response {

namespace {

constexpr const char* SHELL_PATH = "/bin/sh";

// An io.popen handle: Lua's stream first, as its io library requires of
// every file handle, then the shell that the stream talks to.
struct PipeStream {
    luaL_Stream stream;
    pid_t pid;
};

// Starts `sh -c command` with the children's signal state; 0 or an errno value.
int start_shell(const char* command, const posix_spawn_file_actions_t* actions, pid_t& pid) noexcept {
    posix_spawnattr_t attributes;
    if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) return rc;
    int rc = 0;
    try {
        if (auto r = support::set_child_signal_attributes(attributes); !r) rc = r.error().raw_os_error().value_or(EINVAL);
    } catch (const std::exception&) {
        // Only the error's own text can fail to allocate.
        rc = ENOMEM;
    }
    if (rc == 0) {
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
        rc = ::posix_spawn(&pid, SHELL_PATH, actions, &attributes, argv, environ);
    }
    ::posix_spawnattr_destroy(&attributes);
    return rc;
}

// The child's wait status, or -1 with errno set.
int wait_for_shell(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int os_execute(lua_State* L) {
    const char* command = luaL_optstring(L, 1, nullptr);
    if (command == nullptr) {
        lua_pushboolean(L, ::access(SHELL_PATH, X_OK) == 0);
        return 1;
    }
    pid_t pid = -1;
    if (const int rc = start_shell(command, nullptr, pid); rc != 0) {
        errno = rc;
        return luaL_execresult(L, -1);
    }
    return luaL_execresult(L, wait_for_shell(pid));
}

// The stream's `closef`: the io library has already marked the handle closed.
int close_pipe(lua_State* L) {
    auto* pipe = static_cast<PipeStream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
    std::fclose(pipe->stream.f);
    return luaL_execresult(L, wait_for_shell(pipe->pid));
}

int io_popen(lua_State* L) {
    const char* command = luaL_checkstring(L, 1);
    const char* mode = luaL_optstring(L, 2, "r");
    // A closed handle until the shell runs; collecting it then does nothing.
    auto* pipe = static_cast<PipeStream*>(lua_newuserdata(L, sizeof(PipeStream)));
    pipe->stream.f = nullptr;
    pipe->stream.closef = nullptr;
    pipe->pid = -1;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    luaL_argcheck(L, (mode[0] == 'r' || mode[0] == 'w') && mode[1] == '\0', 2, "invalid mode");
    const bool reading = mode[0] == 'r';

    // Lua flushes every C stream before it starts the command.
    std::fflush(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return luaL_fileresult(L, 0, command);
    const int ours = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    FILE* stream = ::fdopen(ours, mode);
    if (stream == nullptr) {
        const int error = errno;
        ::close(ours);
        ::close(theirs);
        errno = error;
        return luaL_fileresult(L, 0, command);
    }
    posix_spawn_file_actions_t actions;
    int rc = ::posix_spawn_file_actions_init(&actions);
    pid_t pid = -1;
    if (rc == 0) {
        // dup2 clears close-on-exec on the copy the shell keeps.
        rc = ::posix_spawn_file_actions_adddup2(&actions, theirs, reading ? STDOUT_FILENO : STDIN_FILENO);
        if (rc == 0) rc = start_shell(command, &actions, pid);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ::close(theirs);
    if (rc != 0) {
        std::fclose(stream);
        errno = rc;
        return luaL_fileresult(L, 0, command);
    }
    pipe->stream.f = stream;
    pipe->pid = pid;
    pipe->stream.closef = close_pipe;
    return 1;
}

void replace_function(lua_State* L, const char* library, const char* name, lua_CFunction function) {
    if (lua_getfield(L, -1, library) == LUA_TTABLE) {
        lua_pushcfunction(L, function);
        lua_setfield(L, -2, name);
    }
    lua_pop(L, 1);
}

}  // namespace

void install_shell_commands(lua_State* L) {
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    replace_function(L, LUA_OSLIBNAME, "execute", os_execute);
    replace_function(L, LUA_IOLIBNAME, "popen", io_popen);
    lua_pop(L, 1);
}

}  // namespace response
