/* A shared object that leaves a marker file beside itself when it is loaded
 * ("<its path>.loaded"), and offers the entry point of a Lua C module named
 * x: the cases that show no Lua C module is ever opened plant it as x.so. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

static void leave_marker(void) __attribute__((constructor));

static void leave_marker(void) {
    Dl_info info;
    if (dladdr((void*)&leave_marker, &info) == 0 || info.dli_fname == NULL) return;
    char path[4096];
    if (snprintf(path, sizeof path, "%s.loaded", info.dli_fname) >= (int)sizeof path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

/* luaopen_x(lua_State*): pushes nothing; require would then give true. */
int luaopen_x(void* L) {
    (void)L;
    return 0;
}
