#pragma once
// PLACEHOLDER (helper c): S3 uploads, unsigned PUT and signed PutObject.
#include <expected>
#include <string_view>

#include "response/recovery/recovery.hpp"

namespace response::recovery {

[[nodiscard]] std::expected<void, support::BoxedError> upload_s3(const S3Target& target, std::string_view local_path,
                                                                 std::string_view remote_name,
                                                                 const UploadSettings& settings);

}  // namespace response::recovery
