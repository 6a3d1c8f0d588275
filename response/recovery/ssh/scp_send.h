/* SCP send through libssh2 across its time_t.
 *
 * libssh2_scp_send64 takes the file times as time_t. The agent is built with
 * 64-bit time everywhere (_TIME_BITS=64), but a prebuilt libssh2 may not be:
 * Debian's i386 library has a 32-bit time_t, so a direct call from our code
 * would push 16 bytes of times where the library reads 8. This wrapper is
 * compiled as the library was (see scp_send.c) and takes the times as 64-bit
 * numbers; a time the library's time_t cannot hold is sent as 0 (no times). */
#ifndef ZORV_RESPONSE_RECOVERY_SSH_SCP_SEND_H
#define ZORV_RESPONSE_RECOVERY_SSH_SCP_SEND_H

#include <libssh2.h>

#ifdef __cplusplus
extern "C" {
#endif

LIBSSH2_CHANNEL* zorv_scp_send64(LIBSSH2_SESSION* session, const char* path, int mode, libssh2_int64_t size,
                                 long long mtime, long long atime);

#ifdef __cplusplus
}
#endif

#endif
