/*
 * Builds a Lua table of digest functions, each a template instance for one digest kind and one
 * input form. The path form hands a file to the hasher through a source that checks for a stop
 * before reading, then turns the outcome into a raised stop, an error pair or a digest. The data
 * form hashes bytes already in memory and skips that machinery.
 */
#include "response/hash.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "multi_hasher/multi_hasher.hpp"
#include "response/lua_state.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace response::hash {

// Named, not anonymous: unity builds put modules' files together.
namespace hash_detail {

using multi_hasher::DigestKind;

// An open host file as the hasher's source; every read first looks at the
// run's stop request and fails with "interrupted" once it is set.
class StoppableFileSource final : public multi_hasher::HostFileSource {
public:
    StoppableFileSource(support::HostFile& file, const ControlBlock& block) : HostFileSource(file), block_(block) {}

    [[nodiscard]] std::expected<std::size_t, support::IoError> read(std::span<unsigned char> buffer) override {
        // The check comes before the read, so a stop set while a read is running takes effect at
        // the next one.
        if (block_.stop_requested()) {
            stopped_ = true;
            return std::unexpected(support::IoError::custom(support::IoErrorKind::Interrupted, "interrupted"));
        }
        return HostFileSource::read(buffer);
    }
    bool stopped() const { return stopped_; }

private:
    // Held by reference, so the control block must outlive the source; digest_file keeps the
    // source local to one call.
    const ControlBlock& block_;
    bool stopped_ = false;
};

struct FileDigest {
    std::expected<std::string, support::IoError> digest;
    bool stopped = false;
};

// Opens, hashes and closes the file; nothing of it is held on return.
FileDigest digest_file(DigestKind kind, const std::string& path, const ControlBlock& block) {
    auto file = support::open_host_file(path);
    // `stopped` keeps its default of false, so a failed open reaches the script as an error pair.
    if (!file) return {std::unexpected(file.error())};
    StoppableFileSource source(*file, block);
    auto digest = multi_hasher::single_digest(kind, source);
    return {std::move(digest), source.stopped()};
}

template <DigestKind kind>
int path_form(Call& call) {
    lua_State* L = call.state();
    const std::string path = call.text(1);
    FileDigest result = digest_file(kind, path, control_block(L));
    // Tested before the digest: a stop also surfaces as a read error, which would otherwise be
    // returned to the script as an ordinary failure.
    if (result.stopped) raise_stop(L);
    if (!result.digest) return result_pair_error(L, result.digest.error().display());
    push_text(L, *result.digest);
    return result_pair_ok(L);
}

template <DigestKind kind>
int data_form(Call& call) {
    lua_State* L = call.state();
    const std::vector<std::uint8_t> bytes = call.bytes(1);
    // The bytes are hashed in one call with no stop check in between.
    push_text(L, multi_hasher::single_digest(kind, std::span<const unsigned char>(bytes.data(), bytes.size())));
    return result_pair_ok(L);
}

}  // namespace hash_detail

void hash_group(Registrar& r) {
    using hash_detail::data_form;
    using hash_detail::path_form;
    using multi_hasher::DigestKind;
    auto hash = r.new_table();
    hash.function<path_form<DigestKind::Md5>>("md5")
        .function<path_form<DigestKind::Sha1>>("sha1")
        .function<path_form<DigestKind::Sha256>>("sha256")
        .function<path_form<DigestKind::Ssdeep>>("fuzzy")
        .function<data_form<DigestKind::Md5>>("md5_data")
        .function<data_form<DigestKind::Sha1>>("sha1_data")
        .function<data_form<DigestKind::Sha256>>("sha256_data")
        .function<data_form<DigestKind::Ssdeep>>("fuzzy_data");
    r.store("hash", hash);
}

}  // namespace response::hash
