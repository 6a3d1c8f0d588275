/*
 * Sends one local file to S3 as a single PUT, signed when the target has both keys and unsigned
 * otherwise. `upload_s3` opens the file and fixes its size, then hands both to one of the two
 * paths. The signed path reads the same open file twice: `DigestSource` feeds the hasher, then the
 * web client streams the body under headers that already carry the digest. Errors come back boxed,
 * and the signed path also logs those that occur after its region check.
 */
#include "response/recovery/s3/s3.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include <fmt/format.h>

#include "agent_web/modern.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "response/recovery/s3/regions.hpp"
#include "response/recovery/s3/s3_error.hpp"
#include "response/recovery/s3/sigv4.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace response::recovery {

namespace s3_detail {

using agent_web::WebError;
using agent_web::modern::Method;
using agent_web::modern::Request;
using agent_web::modern::WebClient;

constexpr std::string_view TARGET = "response::recovery::s3";
constexpr std::string_view ACL = "bucket-owner-full-control";
constexpr std::size_t DIGEST_READ = 64u << 10;

using Result = std::expected<void, support::BoxedError>;

// A `WebError` converts to the boxed type on its own, so callers can pass it on directly.
Result failure(support::BoxedError error) { return std::unexpected(std::move(error)); }
Result failure(std::string text) { return failure(support::BoxedError::message(std::move(text))); }

// The client reports every transport failure as `Get`; for an upload it is `Put`.
WebError as_put(const WebError& error) {
    // Only the kind changes and the reason is kept; errors of other kinds pass through untouched.
    return error.kind() == WebError::Kind::Get ? WebError::put(error.reason()) : error;
}

std::string shrank(std::uint64_t sent, std::uint64_t size) {
    return fmt::format("local file shrank during upload: sent {} of {} bytes", sent, size);
}

// The first `size` bytes of the open file, read with pread from offset 0 so
// that the file's own offset stays at 0 for the body; the stop is asked
// before every read.
class DigestSource final : public multi_hasher::ReadSource {
public:
    // Keeps references to the file and the stop, so both must outlive the source. The caller ends
    // the source's block before it moves the file into the request.
    DigestSource(support::HostFile& file, std::uint64_t size, const std::function<bool()>& stop)
        : file_(file), size_(size), stop_(stop) {}

    std::uint64_t reported_size() const override { return size_; }

    [[nodiscard]] std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override {
        // Calling an empty std::function throws, so settings without a stop must skip the call.
        if (stop_ && stop_()) return std::unexpected(support::IoError::custom(support::IoErrorKind::Interrupted,
                                                                              "interrupted"));
        const std::uint64_t left = size_ - offset_;
        if (left == 0) return 0;
        // The limit by `left` is what cuts off a file that has grown: with a size of 100 and 64
        // bytes read, at most 36 more are asked for. The minimum never exceeds the buffer's size,
        // so the cast loses nothing.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
        auto got = file_.pread_some(std::span<char>(reinterpret_cast<char*>(buffer.data()), want), offset_);
        // Advances by what was really read, so a short read goes on from the right place. At an
        // early end of file the offset stays below `size_`, which the caller checks through
        // `bytes_read`.
        if (got) offset_ += *got;
        return got;
    }

    [[nodiscard]] std::expected<void, support::IoError> rewind() override {
        offset_ = 0;
        return {};
    }

    std::uint64_t bytes_read() const { return offset_; }

private:
    support::HostFile& file_;
    std::uint64_t size_;
    const std::function<bool()>& stop_;
    std::uint64_t offset_ = 0;
};

Result upload_unsigned(const S3Target& target, support::HostFile file, std::uint64_t size,
                       std::string_view remote_name, const UploadSettings& settings) {
    // libcurl would take "?" as the start of a query and "#" of a fragment:
    // the object would be stored under another key and the upload reported done.
    if (remote_name.find_first_of("?#") != std::string_view::npos) {
        return failure("S3 object key cannot hold '?' or '#' in an unsigned upload");
    }
    // Bucket and region go into the host name as the script gave them, without the region lookup
    // and the encoding of the signed path.
    std::string url = "https://" + target.bucket + ".s3." + target.region + ".amazonaws.com/";
    url += remote_name;

    WebClient client;
    client.set_limits(settings.limits);
    if (auto added = client.add_header("x-amz-acl", ACL); !added) {
        support::log::warn(TARGET, "Unable to add S3 ACL header: {}", added.error().display());
    }
    // A refused ACL header costs only a warning, but without its length the request is not sent.
    if (auto added = client.add_header("Content-Length", std::to_string(size)); !added) return failure(added.error());

    Request request{Method::Put, std::move(url), {}, WebClient::file_body(std::move(file))};
    // Otherwise libcurl would resolve dot segments, and the key "a/../b" would be stored as "b".
    request.path_as_is = true;
    auto reply = client.send(std::move(request));
    if (!reply) return failure(as_put(reply.error()));
    // A redirect such as 301 is a failure too, as the object was not stored by this request.
    if (reply->status >= 300) return failure(fmt::format("Error uploading to S3, response code {}", reply->status));
    return {};
}

// Logs the error as well as returning it, so a failure leaves a trace even when the script ignores
// the returned text.
Result signed_failure(support::BoxedError error) {
    support::log::warn(TARGET, "S3 upload error: {}", error.display());
    return failure(std::move(error));
}

Result upload_signed(const S3Target& target, support::HostFile file, std::uint64_t size,
                     std::string_view remote_name, const UploadSettings& settings) {
    const std::string lowered = support::to_lower(target.region);
    const auto region = aws_s3::known_region(lowered);
    if (!region) return failure("Not a valid AWS region: " + lowered);
    // `*region` is the listed spelling, so "EUWest1" gives "eu-west-1" both in the host here and
    // in the signature below.
    const aws_s3::Endpoint endpoint = aws_s3::signed_endpoint(*region, target.bucket, remote_name);

    // First pass: the digest the signature covers, over exactly `size` bytes.
    std::string digest;
    {
        DigestSource source(file, size, settings.limits.stop);
        multi_hasher::PassOptions options;
        options.chunk_size = DIGEST_READ;
        auto hashed = multi_hasher::single_digest(multi_hasher::DigestKind::Sha256, source, options);
        if (!hashed) return signed_failure(hashed.error());
        // A file that has become shorter looks like a normal end of data to the hasher, which
        // still gives a digest. Without this check the signature would cover fewer bytes than the
        // content-length announces. A file cut from 100 to 60 bytes fails here with "sent 60 of
        // 100 bytes".
        if (source.bytes_read() < size) {
            return signed_failure(support::BoxedError::message(shrank(source.bytes_read(), size)));
        }
        digest = std::move(*hashed);
    }

    // One reading of the clock serves the date header and the signature; two readings could fall
    // in different seconds and make them disagree.
    const support::UtcTime now = support::UtcTime::now();
    const std::string length = std::to_string(size);
    const std::string date = aws_s3::amz_date(now);
    // The header names are in lower case and sorted, the form Signature Version 4 uses for its
    // canonical request. The digest appears both as a header and as the payload hash.
    aws_s3::SigningRequest signing{"PUT",
                                   endpoint.path,
                                   "",
                                   {{"host", endpoint.host},
                                    {"x-amz-acl", std::string(ACL)},
                                    {"x-amz-content-sha256", digest},
                                    {"x-amz-date", date}},
                                   digest};
    // Both keys may be dereferenced because `upload_s3` comes this way only when both are present.
    const aws_s3::Signature signature = aws_s3::sign(
        signing, {*target.access_key, *target.secret_key}, *region, "s3", now);

    // Second pass: the same bytes from offset 0 as the body.
    WebClient client;
    client.use_host_store();
    client.set_limits(settings.limits);
    // The four signed headers must be sent with the values used in `signing`, or the service
    // computes another signature. The length and the authorization are sent unsigned. The pairs
    // are views, so the strings behind them must live until the loop has added them.
    const std::pair<std::string_view, std::string_view> headers[] = {
        {"host", endpoint.host},          {"content-length", length},   {"x-amz-acl", ACL},
        {"x-amz-content-sha256", digest}, {"x-amz-date", date},         {"authorization", signature.authorization},
    };
    for (const auto& [name, value] : headers) {
        // Here even a refused ACL header ends the upload, since the signature covers it.
        if (auto added = client.add_header(name, value); !added) return signed_failure(added.error());
    }
    Request request{Method::Put, endpoint.url(), {}, WebClient::file_body(std::move(file))};
    // The path was signed as written; if libcurl shortened its dot segments, the signature would
    // no longer match.
    request.path_as_is = true;
    auto reply = client.send(std::move(request));
    if (!reply) return signed_failure(as_put(reply.error()));
    if (!reply->is_success()) {
        return signed_failure(support::BoxedError::message(aws_s3::s3_error_text(reply->status, reply->body)));
    }
    return {};
}

}  // namespace s3_detail

std::expected<void, support::BoxedError> upload_s3(const S3Target& target, std::string_view local_path,
                                                   std::string_view remote_name, const UploadSettings& settings) {
    // Open before anything else: a FIFO would hang the upload, /dev/zero never
    // end, a device become an empty object.
    auto file = support::open_host_file(std::filesystem::path(std::string(local_path)));
    if (!file) return s3_detail::failure(file.error());
    // The size comes from the opened file, not from a second look at the path, so it belongs to
    // the file that is sent. It bounds the digest pass and is announced as the content length.
    const auto size = static_cast<std::uint64_t>(file->status().st_size);
    // One key without the other counts as none. Only presence is tested, so an empty text still
    // counts as a key.
    if (!target.access_key || !target.secret_key) {
        return s3_detail::upload_unsigned(target, std::move(*file), size, remote_name, settings);
    }
    return s3_detail::upload_signed(target, std::move(*file), size, remote_name, settings);
}

}  // namespace response::recovery
