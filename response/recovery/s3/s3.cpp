// PLACEHOLDER (helper c): replaced by the module.
#include "response/recovery/s3/s3.hpp"

namespace response::recovery {

std::expected<void, support::BoxedError> upload_s3(const S3Target&, std::string_view, std::string_view,
                                                   const UploadSettings&) {
    return std::unexpected(support::BoxedError::message("S3 uploads are not built yet"));
}

}  // namespace response::recovery
