#pragma once
// `zorv.recovery`: copies of host files to an S3 bucket or to an SSH host.
//
//   local c = zorv.recovery.sftp("backup:2222", "user", "password")
//   local ok, err = c:upload_file("/var/log/syslog", "/srv/copies/syslog")
//
// `s3` (access key or nil, secret key or nil, region, bucket), `sftp` and
// `scp` (host, user name, password or nil, private key text or nil,
// passphrase or nil) describe a destination and check nothing; the
// `LuaRecoveryClient` they return has one method, `upload_file` (local path,
// remote name), which gives true and nil, or nil and the failure's text.
// Only argument conversion and the run's stop raise: an upload stopped by the
// run ends, releases its connection and file, and then raises the run's stop
// error. Uploads use the state's windows (`HostAccess::web_limits`) and
// resolver, go direct (never through the configured proxy), and share nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_web/modern.hpp"
#include "response/api_builder.hpp"
#include "support/error.hpp"

namespace response::env::net {
class Resolver;  // response/env/net.hpp
}

namespace response::recovery {

struct S3Target {
    std::optional<std::string> access_key;
    std::optional<std::string> secret_key;
    std::string region;  // as the script gave it
    std::string bucket;
};

enum class SshProtocol { SCP = 0, SFTP = 1 };

// "SCP" or "SFTP".
std::string_view protocol_text(SshProtocol protocol);

struct SshTarget {
    std::string host;
    std::optional<std::uint32_t> port;  // absent: 22
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;  // the key's text, not a path
    std::optional<std::string> passphrase;
    SshProtocol protocol = SshProtocol::SFTP;
};

struct RecoveryTarget {
    std::variant<S3Target, SshTarget> target;
};

// How an upload reaches the network. Every member defaults to the real thing.
struct UploadSettings {
    // Connection set-up and silent-peer windows (S3: the web client's limits;
    // SSH: the TCP connect and the session's time-out), and the run's stop:
    // `limits.stop`, asked while a transfer runs, between reads of the digest
    // pass and between writes of the SSH copy.
    agent_web::modern::Limits limits;
    // Name lookups of the SSH path; null means the system's resolver.
    std::shared_ptr<const env::net::Resolver> resolver;
    // Bytes of the SSH copy buffer; 0 = the built-in size (2 MiB).
    std::size_t ssh_copy_buffer = 0;
};

// The host text of `zorv.recovery.sftp`, split at every ":": the first piece
// is the host; the second is the port when it reads as an unsigned decimal
// number that fits in 32 bits (a leading "+" allowed), else there is none
// (22), without an error; further pieces are ignored. "backup:2222" gives
// backup and 2222, "a:1:2" a and 1, "backup:abc" and "backup:" backup and none.
// `scp` takes its host text whole. An IPv6 literal cannot be written here.
struct HostAndPort {
    std::string host;
    std::optional<std::uint32_t> port;
    friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
};
HostAndPort split_sftp_host(std::string_view text);

// Copies the local file to the target under `remote_name` (the object key,
// or the remote path). The error's display is the script's text.
[[nodiscard]] std::expected<void, support::BoxedError> upload_file(const RecoveryTarget& target,
                                                                   std::string_view local_path,
                                                                   std::string_view remote_name,
                                                                   const UploadSettings& settings = {});

// Registration group: the sub-table `zorv.recovery` with `s3`, `sftp`, `scp`.
void recovery_group(Registrar& r);

}  // namespace response::recovery
