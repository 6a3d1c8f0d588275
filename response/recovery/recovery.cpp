// PLACEHOLDER (helper d): replaced by the module (constructors, host text, dispatch).
#include "response/recovery/recovery.hpp"

#include "response/recovery/s3/s3.hpp"
#include "response/recovery/ssh/ssh.hpp"

namespace response::recovery {

std::string_view protocol_text(SshProtocol protocol) { return protocol == SshProtocol::SCP ? "SCP" : "SFTP"; }

std::expected<void, support::BoxedError> upload_file(const RecoveryTarget& target, std::string_view local_path,
                                                     std::string_view remote_name, const UploadSettings& settings) {
    if (const auto* s3 = std::get_if<S3Target>(&target.target)) {
        return upload_s3(*s3, local_path, remote_name, settings);
    }
    return upload_ssh(std::get<SshTarget>(target.target), local_path, remote_name, settings);
}

void recovery_group(Registrar& r) {
    auto t = r.new_table();
    r.store("recovery", t);
}

}  // namespace response::recovery
