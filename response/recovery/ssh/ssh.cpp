// PLACEHOLDER (helper d): replaced by the module.
#include "response/recovery/ssh/ssh.hpp"

namespace response::recovery {

std::expected<void, support::BoxedError> upload_ssh(const SshTarget&, std::string_view, std::string_view,
                                                    const UploadSettings&) {
    return std::unexpected(support::BoxedError::message("SSH uploads are not built yet"));
}

}  // namespace response::recovery
