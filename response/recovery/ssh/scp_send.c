/* The one call into libssh2 that passes time_t (scp_send.h). Compiled with
 * the C library's default time_t and off_t, as the prebuilt libssh2 was:
 * the build's 64-bit time settings are undone before any header. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <time.h>

#include "response/recovery/ssh/scp_send.h"

_Static_assert(sizeof(time_t) == sizeof(long), "time_t here must be the library's (long)");

static time_t zorv_library_time(long long t) {
    const time_t narrowed = (time_t)t;
    return (long long)narrowed == t ? narrowed : 0;
}

LIBSSH2_CHANNEL* zorv_scp_send64(LIBSSH2_SESSION* session, const char* path, int mode, libssh2_int64_t size,
                                 long long mtime, long long atime) {
    return libssh2_scp_send64(session, path, mode, size, zorv_library_time(mtime), zorv_library_time(atime));
}
