#pragma once
// PLACEHOLDER (helper d): SFTP and SCP uploads over libssh2.
#include <expected>
#include <string_view>

#include "response/recovery/recovery.hpp"

namespace response::recovery {

[[nodiscard]] std::expected<void, support::BoxedError> upload_ssh(const SshTarget& target,
                                                                  std::string_view local_path,
                                                                  std::string_view remote_name,
                                                                  const UploadSettings& settings);

}  // namespace response::recovery
