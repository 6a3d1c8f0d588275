#pragma once
// Recovery uploads to Amazon S3: one PUT of one local file.
//
// Without both keys the upload is an unsigned PUT to
// "https://<bucket>.s3.<region>.amazonaws.com/<remote name>", the name put
// into the URL as given ("?" and "#" refused: they would end the path), over
// a new direct client that trusts the built-in roots. With both keys it is a
// PutObject signed with Signature Version 4: the region must be one of the
// 25 known ones, the key is percent-encoded, the body's SHA-256 is computed
// in a first pass over the open file and the same bytes are streamed in a
// second, and the client trusts the host's root store. Neither uses a proxy.
//
// The local file is opened first (FIFOs, devices and directories refused),
// and exactly its size at open is sent: a file that grows is cut there, one
// that shrinks fails. The run's stop (`UploadSettings::limits.stop`) ends
// the digest pass and the transfer.
#include <expected>
#include <string_view>

#include "response/recovery/recovery.hpp"

namespace response::recovery {

[[nodiscard]] std::expected<void, support::BoxedError> upload_s3(const S3Target& target, std::string_view local_path,
                                                                 std::string_view remote_name,
                                                                 const UploadSettings& settings);

}  // namespace response::recovery
