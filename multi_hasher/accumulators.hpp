#pragma once
// The accumulators of one hashing pass (internal to multi_hasher).
// Every library return code is checked; a failure comes back as its text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "multi_hasher/multi_hasher.hpp"

struct evp_md_ctx_st;
struct fuzzy_state;

namespace multi_hasher::detail {

// A library failure's text, e.g. "MD5 digest failed".
using Failure = std::string;

enum class DigestKind { Md5, Sha1, Sha256 };

// One OpenSSL EVP message digest.
class EvpDigest {
public:
    EvpDigest() = default;
    ~EvpDigest();
    EvpDigest(const EvpDigest&) = delete;
    EvpDigest& operator=(const EvpDigest&) = delete;

    [[nodiscard]] std::expected<void, Failure> start(DigestKind kind);
    [[nodiscard]] std::expected<void, Failure> update(const unsigned char* data, std::size_t size);
    // The digest as lowercase hex text.
    [[nodiscard]] std::expected<std::string, Failure> finish();
    // The digest's bytes.
    [[nodiscard]] std::expected<std::vector<unsigned char>, Failure> finish_bytes();

private:
    DigestKind kind_ = DigestKind::Md5;
    evp_md_ctx_st* ctx_ = nullptr;
};

// The ssdeep fuzzy hash through libfuzzy.
//
// libfuzzy can be told the total input length in advance, which saves it
// work. Its digest of a hinted state fails when more bytes were fed and can
// abort the process when fewer were, so `finish` refuses unless exactly the
// hinted length was fed; the caller then hashes again without a hint.
class FuzzyHash {
public:
    FuzzyHash() = default;
    ~FuzzyHash();
    FuzzyHash(const FuzzyHash&) = delete;
    FuzzyHash& operator=(const FuzzyHash&) = delete;

    // `hint` 0 means no hint. A hint libfuzzy refuses (past its size limit)
    // is dropped; feeding then fails at the limit.
    [[nodiscard]] std::expected<void, Failure> start(std::uint64_t hint);
    [[nodiscard]] std::expected<void, Failure> update(const unsigned char* data, std::size_t size);
    bool hinted() const { return hint_ != 0; }
    std::uint64_t hint() const { return hint_; }
    std::uint64_t fed() const { return fed_; }
    // Whether `finish` can digest this state.
    bool complete() const { return hint_ == 0 || fed_ == hint_; }
    [[nodiscard]] std::expected<std::string, Failure> finish();

private:
    fuzzy_state* state_ = nullptr;
    std::uint64_t hint_ = 0;
    std::uint64_t fed_ = 0;
};

// Byte-value counts and the entropy computed from them.
class ByteHistogram {
public:
    void update(const unsigned char* data, std::size_t size);
    std::uint64_t total() const { return total_; }
    // N = total; for each value v with count c != 0, p = c / N,
    // sum += p * ln(p) / ln 2; H = -sum (a negative zero when no value or
    // one value occurs).
    double entropy() const;

private:
    // Four tables, so that runs of equal bytes do not serialise on one counter.
    std::array<std::array<std::uint64_t, 256>, 4> counts_{};
    std::uint64_t total_ = 0;
};

// All accumulators of one pass. `update_digests` (MD5, SHA-1, SHA-256,
// histogram and size) and `update_fuzzy` touch disjoint state, so two
// threads may run them at once on the same bytes.
class PassState {
public:
    [[nodiscard]] std::expected<void, Failure> start(std::uint64_t fuzzy_hint);
    [[nodiscard]] std::expected<void, Failure> update_digests(const unsigned char* data, std::size_t size);
    [[nodiscard]] std::expected<void, Failure> update_fuzzy(const unsigned char* data, std::size_t size) {
        return fuzzy_.update(data, size);
    }
    [[nodiscard]] std::expected<void, Failure> update_all(const unsigned char* data, std::size_t size);
    FuzzyHash& fuzzy() { return fuzzy_; }
    std::uint64_t size() const { return histogram_.total(); }
    [[nodiscard]] std::expected<FileHashes, Failure> finish();

private:
    EvpDigest md5_;
    EvpDigest sha1_;
    EvpDigest sha256_;
    FuzzyHash fuzzy_;
    ByteHistogram histogram_;
};

}  // namespace multi_hasher::detail
