#pragma once
// Recovery uploads over SSH: one local file to a host by SFTP or SCP, with a
// password or a private key held in memory, over libssh2.
//
// Order of one upload: DEBUG "Attempting to upload ..."; open the local file
// (support::open_host_file: a FIFO, device or directory is refused); refuse
// texts that would be cut at a NUL byte on their way to C, an SCP name with a
// line feed, and a port above 65535; look the host up (the settings'
// resolver) and connect to each address in turn within the connect window;
// handshake (any host key is accepted); authenticate; open the remote file
// or SCP channel; copy (ssh_copy.hpp); finish the transfer and check the
// server's verdict (SFTP close status; SCP reply byte and exit status);
// DEBUG "Uploaded ...". Every blocking libssh2 call is bounded by the stall
// window. Failures are the library's message ("SSH library error N" when it
// has none), SFTP failures with the server's status.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "response/recovery/recovery.hpp"

namespace response::recovery {

[[nodiscard]] std::expected<void, support::BoxedError> upload_ssh(const SshTarget& target,
                                                                  std::string_view local_path,
                                                                  std::string_view remote_name,
                                                                  const UploadSettings& settings);

namespace ssh {

// The name of an SFTP status code ("no such file", "failure"), "unknown" for
// codes beyond the protocol's list.
std::string_view sftp_status_name(unsigned long status);

}  // namespace ssh

}  // namespace response::recovery
