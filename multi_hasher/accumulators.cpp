/*
 * Feeds the same bytes to three OpenSSL digests, the ssdeep hash and a byte histogram, and gathers
 * their results into one FileHashes. PassState drives the others: `start` resets the accumulators,
 * the update methods hand each block on, and `finish` collects the results. A pass must begin with
 * `start`, and the first failure ends the current step and travels up as its text. The fuzzy hash
 * keeps its own count of bytes fed, because a length announced in advance has to match it at the
 * end.
 */
#include "multi_hasher/accumulators.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fuzzy.h>
#include <openssl/evp.h>

namespace multi_hasher::detail {

namespace {

const char* digest_name(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return "MD5";
        case DigestKind::Sha1: return "SHA-1";
        case DigestKind::Sha256: return "SHA-256";
    }
    return "digest";
}

// The algorithms are fetched once per process and kept: fetching on every
// initialisation costs a provider lookup per file.
const EVP_MD* fetched_md(DigestKind kind) {
    // Function-local statics are initialised once, even with several threads. A fetch that fails
    // leaves its pointer null for the life of the process, and `start` then reports the digest as
    // not available.
    static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static const EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    switch (kind) {
        case DigestKind::Md5: return md5;
        case DigestKind::Sha1: return sha1;
        case DigestKind::Sha256: return sha256;
    }
    return nullptr;
}

Failure digest_failure(DigestKind kind, const char* what) {
    return std::string(digest_name(kind)) + " digest " + what + " failed";
}

}  // namespace

// ---------------------------------------------------------------- EvpDigest

EvpDigest::~EvpDigest() { EVP_MD_CTX_free(ctx_); }

std::expected<void, Failure> EvpDigest::start(DigestKind kind) {
    kind_ = kind;
    const EVP_MD* md = fetched_md(kind);
    if (md == nullptr) return std::unexpected(std::string(digest_name(kind)) + " digest is not available");
    // The context is allocated on the first start and reused by later ones; initialising it again
    // discards what was fed before.
    if (ctx_ == nullptr) {
        ctx_ = EVP_MD_CTX_new();
        if (ctx_ == nullptr) return std::unexpected(digest_failure(kind, "allocation"));
    }
    if (EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) return std::unexpected(digest_failure(kind, "initialisation"));
    return {};
}

std::expected<void, Failure> EvpDigest::update(const unsigned char* data, std::size_t size) {
    // An empty block succeeds even before `start`, so a null pointer with size 0 never reaches
    // OpenSSL.
    if (size == 0) return {};
    if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data, size) != 1)
        return std::unexpected(digest_failure(kind_, "update"));
    return {};
}

std::expected<std::vector<unsigned char>, Failure> EvpDigest::finish_bytes() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out, &len) != 1)
        return std::unexpected(digest_failure(kind_, "finalisation"));
    // `len` is the digest's real length, such as 16 bytes for MD5 or 32 for SHA-256; the rest of
    // `out` is uninitialised and must not be copied.
    return std::vector<unsigned char>(out, out + len);
}

std::expected<std::string, Failure> EvpDigest::finish() {
    auto bytes = finish_bytes();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return to_hex_string(std::span<const unsigned char>(*bytes));
}

// ---------------------------------------------------------------- FuzzyHash

FuzzyHash::~FuzzyHash() {
    if (state_ != nullptr) fuzzy_free(state_);
}

std::expected<void, Failure> FuzzyHash::start(std::uint64_t hint) {
    // A restart frees the old state and makes a new one, so no bytes or hint carry over from an
    // earlier pass.
    if (state_ != nullptr) fuzzy_free(state_);
    hint_ = 0;
    fed_ = 0;
    state_ = fuzzy_new();
    if (state_ == nullptr) return std::unexpected(Failure("ssdeep hash allocation failed"));
    // `hint_` is set only when libfuzzy takes the hint. After a refusal it stays 0, so `complete`
    // holds whatever length is fed.
    if (hint != 0 && fuzzy_set_total_input_length(state_, hint) == 0) hint_ = hint;
    return {};
}

std::expected<void, Failure> FuzzyHash::update(const unsigned char* data, std::size_t size) {
    if (state_ == nullptr) return std::unexpected(Failure("ssdeep hash update failed"));
    if (size == 0) return {};
    // Cleared first, so that an EOVERFLOW left by an earlier call is not taken for this one's.
    errno = 0;
    if (fuzzy_update(state_, data, size) != 0) {
        const int code = errno;
        // After a failed update the state may only be freed.
        fuzzy_free(state_);
        // The null pointer makes later calls to `update` and `finish` fail, and keeps the
        // destructor and `start` from freeing the state twice.
        state_ = nullptr;
        if (code == EOVERFLOW) return std::unexpected(Failure("input too large for the ssdeep hash"));
        return std::unexpected(Failure("ssdeep hash update failed"));
    }
    // Counted only after libfuzzy took the block, as `complete` compares this sum with the hint.
    fed_ += size;
    return {};
}

std::expected<std::string, Failure> FuzzyHash::finish() {
    // With a hint of 1000 and 999 bytes fed, this fails without calling fuzzy_digest.
    if (state_ == nullptr || !complete()) return std::unexpected(Failure("ssdeep hash finalisation failed"));
    char result[FUZZY_MAX_RESULT];
    std::memset(result, 0, sizeof result);
    errno = 0;
    if (fuzzy_digest(state_, result, 0) != 0) {
        // libfuzzy refuses input past its limit (about 192 GiB) here.
        if (errno == EOVERFLOW) return std::unexpected(Failure("input too large for the ssdeep hash"));
        return std::unexpected(Failure("ssdeep hash finalisation failed"));
    }
    result[FUZZY_MAX_RESULT - 1] = '\0';
    return std::string(result);
}

// ------------------------------------------------------------ ByteHistogram

void ByteHistogram::update(const unsigned char* data, std::size_t size) {
    auto& c0 = counts_[0];
    auto& c1 = counts_[1];
    auto& c2 = counts_[2];
    auto& c3 = counts_[3];
    std::size_t i = 0;
    // One load takes eight bytes, and byte k of the word goes to table k mod 4. The machine's byte
    // order only changes which table counts a byte, and `entropy` adds all four. With a size of
    // 13, one word is taken here and the last 5 bytes go through the loop below. The memcpy allows
    // `data` to have any alignment.
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        ++c0[w & 0xff];
        ++c1[(w >> 8) & 0xff];
        ++c2[(w >> 16) & 0xff];
        ++c3[(w >> 24) & 0xff];
        ++c0[(w >> 32) & 0xff];
        ++c1[(w >> 40) & 0xff];
        ++c2[(w >> 48) & 0xff];
        ++c3[w >> 56];
    }
    for (; i < size; ++i) ++c0[data[i]];
    total_ += size;
}

double ByteHistogram::entropy() const {
    const double n = static_cast<double>(total_);
    double sum = 0.0;
    for (std::size_t v = 0; v < 256; ++v) {
        const std::uint64_t c = counts_[0][v] + counts_[1][v] + counts_[2][v] + counts_[3][v];
        // Skipping absent values avoids log(0), and for empty input also the division by zero. Two
        // values, each half of the bytes, add -0.5 each, which gives 1 bit per byte.
        if (c == 0) continue;
        const double p = static_cast<double>(c) / n;
        sum += p * std::log(p) / 0.6931471805599453;
    }
    return -sum;
}

// ---------------------------------------------------------------- PassState

std::expected<void, Failure> PassState::start(std::uint64_t fuzzy_hint) {
    if (auto r = md5_.start(DigestKind::Md5); !r) return r;
    if (auto r = sha1_.start(DigestKind::Sha1); !r) return r;
    if (auto r = sha256_.start(DigestKind::Sha256); !r) return r;
    if (auto r = fuzzy_.start(fuzzy_hint); !r) return r;
    histogram_ = ByteHistogram{};
    return {};
}

std::expected<void, Failure> PassState::update_digests(const unsigned char* data, std::size_t size) {
    // A failure leaves the later accumulators without this block, so the pass cannot go on and
    // needs a new `start`.
    if (auto r = md5_.update(data, size); !r) return r;
    if (auto r = sha1_.update(data, size); !r) return r;
    if (auto r = sha256_.update(data, size); !r) return r;
    histogram_.update(data, size);
    return {};
}

std::expected<void, Failure> PassState::update_all(const unsigned char* data, std::size_t size) {
    if (auto r = update_digests(data, size); !r) return r;
    return fuzzy_.update(data, size);
}

std::expected<FileHashes, Failure> PassState::finish() {
    FileHashes out;
    // The fuzzy hash goes first because it can refuse over a length mismatch; the digests are then
    // not yet finalised.
    auto ssdeep = fuzzy_.finish();
    if (!ssdeep) return std::unexpected(ssdeep.error());
    auto md5 = md5_.finish();
    if (!md5) return std::unexpected(md5.error());
    auto sha1 = sha1_.finish();
    if (!sha1) return std::unexpected(sha1.error());
    auto sha256 = sha256_.finish();
    if (!sha256) return std::unexpected(sha256.error());
    out.md5 = std::move(*md5);
    out.sha1 = std::move(*sha1);
    out.sha256 = std::move(*sha256);
    out.ssdeep = std::move(*ssdeep);
    // The size is the number of bytes that went through `update_digests`, not a length given by
    // the caller.
    out.size = histogram_.total();
    out.entropy = histogram_.entropy();
    return out;
}

}  // namespace multi_hasher::detail
