#include "multi_hasher/multi_hasher.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "multi_hasher/accumulators.hpp"
#include "support/host.hpp"

namespace multi_hasher {

namespace {

using detail::Failure;
using detail::PassState;

// In-memory hashing cannot fail: a library failure there means the library
// itself is broken, and no record may carry an empty digest.
[[noreturn]] void broken_invariant(const Failure& failure) {
    std::fprintf(stderr, "multi_hasher: broken invariant: %s\n", failure.c_str());
    std::fflush(stderr);
    std::abort();
}

template <class T>
T must(std::expected<T, Failure> r) {
    if (!r) broken_invariant(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

support::IoError to_io_error(const Failure& failure) {
    return support::IoError::custom(support::IoErrorKind::Other, failure);
}

constexpr std::size_t kSlots = 8;

// Outcome of one pass: the record, or nothing when the fuzzy-hash length
// hint did not match the bytes read (the caller hashes again unhinted).
using PassResult = std::expected<std::optional<FileHashes>, support::IoError>;

// -------------------------------------------------------- calling thread only

[[nodiscard]] PassResult sequential_pass(ReadSource& source, std::span<unsigned char> buffer, std::uint64_t hint) {
    PassState state;
    if (auto r = state.start(hint); !r) return std::unexpected(to_io_error(r.error()));
    const detail::FuzzyHash& fuzzy = state.fuzzy();
    for (;;) {
        auto n = source.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (fuzzy.hinted() && fuzzy.fed() + *n > fuzzy.hint()) return std::optional<FileHashes>{};
        if (auto r = state.update_all(buffer.data(), *n); !r) return std::unexpected(to_io_error(r.error()));
    }
    if (!fuzzy.complete()) return std::optional<FileHashes>{};
    auto hashes = state.finish();
    if (!hashes) return std::unexpected(to_io_error(hashes.error()));
    return std::optional<FileHashes>(std::move(*hashes));
}

// ------------------------------------------------ reader plus fuzzy-hash thread

// A ring of chunk slots between the calling thread (which reads each chunk,
// publishes it and feeds it to the digests and the histogram) and one worker
// thread (which feeds the published chunks to the fuzzy hash, in order). A
// slot is refilled only after the worker has consumed it.
class Ring {
public:
    Ring(std::span<unsigned char> storage, std::size_t chunk) : storage_(storage), chunk_(chunk) {}

    std::span<unsigned char> slot(std::uint64_t index) {
        return storage_.subspan(static_cast<std::size_t>(index % kSlots) * chunk_, chunk_);
    }

    // Reader: waits until slot `index` may be refilled; false when the worker failed.
    bool wait_free(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return index - consumed_ < kSlots || failure_; });
        return !failure_;
    }
    void publish(std::uint64_t index, std::size_t length) {
        {
            std::lock_guard lock(mutex_);
            lengths_[index % kSlots] = length;
            published_ = index + 1;
        }
        cv_.notify_all();
    }
    // Reader: no more chunks. With `abandon`, the worker stops at once.
    void close(bool abandon) {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            abandoned_ = abandon;
        }
        cv_.notify_all();
    }
    std::optional<Failure> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    // Worker body.
    void run(PassState& state) {
        for (;;) {
            std::uint64_t index;
            std::size_t length;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return consumed_ < published_ || closed_; });
                if (abandoned_ || consumed_ == published_) return;
                index = consumed_;
                length = lengths_[index % kSlots];
            }
            auto r = state.update_fuzzy(slot(index).data(), length);
            {
                std::lock_guard lock(mutex_);
                if (!r) failure_ = r.error();
                else consumed_ = index + 1;
            }
            cv_.notify_all();
            if (!r) return;
        }
    }

private:
    std::span<unsigned char> storage_;
    std::size_t chunk_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::array<std::size_t, kSlots> lengths_{};
    std::uint64_t published_ = 0;
    std::uint64_t consumed_ = 0;
    bool closed_ = false;
    bool abandoned_ = false;
    std::optional<Failure> failure_;
};

// Joins the worker on every path out of the pass.
class WorkerGuard {
public:
    WorkerGuard(Ring& ring, std::thread& thread) : ring_(ring), thread_(thread) {}
    ~WorkerGuard() {
        if (thread_.joinable()) {
            ring_.close(true);
            thread_.join();
        }
    }
    // Normal end: lets the worker drain what was published, then joins.
    void finish() {
        ring_.close(false);
        thread_.join();
    }

private:
    Ring& ring_;
    std::thread& thread_;
};

[[nodiscard]] PassResult parallel_pass(ReadSource& source, std::span<unsigned char> storage, std::size_t chunk,
                                       std::uint64_t hint) {
    PassState state;
    if (auto r = state.start(hint); !r) return std::unexpected(to_io_error(r.error()));
    const std::uint64_t fuzzy_hint = state.fuzzy().hint();

    Ring ring(storage, chunk);
    std::thread worker;
    try {
        worker = std::thread([&ring, &state] { ring.run(state); });
    } catch (const std::system_error&) {
        // No thread to be had: the same pass on the calling thread.
        return sequential_pass(source, storage.first(chunk), hint);
    }
    WorkerGuard guard(ring, worker);

    std::uint64_t total = 0;
    for (std::uint64_t index = 0;; ++index) {
        if (!ring.wait_free(index)) break;  // the worker's failure is reported below
        const std::span<unsigned char> slot = ring.slot(index);
        auto n = source.read(slot);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (fuzzy_hint != 0 && total + *n > fuzzy_hint) return std::optional<FileHashes>{};
        ring.publish(index, *n);
        if (auto r = state.update_digests(slot.data(), *n); !r) return std::unexpected(to_io_error(r.error()));
        total += *n;
    }
    guard.finish();
    if (auto failure = ring.failure()) return std::unexpected(to_io_error(*failure));
    if (!state.fuzzy().complete()) return std::optional<FileHashes>{};
    auto hashes = state.finish();
    if (!hashes) return std::unexpected(to_io_error(hashes.error()));
    return std::optional<FileHashes>(std::move(*hashes));
}

// ------------------------------------------------------------ single digest

// The one accumulator of a single-digest pass.
class SingleDigestState {
public:
    [[nodiscard]] std::expected<void, Failure> start(DigestKind kind, std::uint64_t fuzzy_hint) {
        kind_ = kind;
        switch (kind) {
            case DigestKind::Md5: return evp_.start(detail::DigestKind::Md5);
            case DigestKind::Sha1: return evp_.start(detail::DigestKind::Sha1);
            case DigestKind::Sha256: return evp_.start(detail::DigestKind::Sha256);
            case DigestKind::Ssdeep: return fuzzy_.start(fuzzy_hint);
        }
        return std::unexpected(Failure("unknown digest kind"));
    }
    // Whether `size` more bytes would pass the fuzzy hash's length hint.
    bool overruns_hint(std::size_t size) const {
        return kind_ == DigestKind::Ssdeep && fuzzy_.hinted() && fuzzy_.fed() + size > fuzzy_.hint();
    }
    // Whether `finish` can digest the bytes fed (a hinted fuzzy state needs them all).
    bool complete() const { return kind_ != DigestKind::Ssdeep || fuzzy_.complete(); }
    [[nodiscard]] std::expected<void, Failure> update(const unsigned char* data, std::size_t size) {
        return kind_ == DigestKind::Ssdeep ? fuzzy_.update(data, size) : evp_.update(data, size);
    }
    [[nodiscard]] std::expected<std::string, Failure> finish() {
        return kind_ == DigestKind::Ssdeep ? fuzzy_.finish() : evp_.finish();
    }
    // The raw digest of the OpenSSL kinds.
    [[nodiscard]] std::expected<std::vector<unsigned char>, Failure> finish_bytes() { return evp_.finish_bytes(); }

private:
    DigestKind kind_ = DigestKind::Md5;
    detail::EvpDigest evp_;
    detail::FuzzyHash fuzzy_;
};

// One pass over `source`: the digest, or nothing when the fuzzy hash's
// length hint did not match the bytes read.
[[nodiscard]] std::expected<std::optional<std::string>, support::IoError> single_pass(
    DigestKind kind, ReadSource& source, std::span<unsigned char> buffer, std::uint64_t hint) {
    SingleDigestState state;
    if (auto r = state.start(kind, hint); !r) return std::unexpected(to_io_error(r.error()));
    for (;;) {
        auto n = source.read(buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (state.overruns_hint(*n)) return std::optional<std::string>{};
        if (auto r = state.update(buffer.data(), *n); !r) return std::unexpected(to_io_error(r.error()));
    }
    if (!state.complete()) return std::optional<std::string>{};
    auto digest = state.finish();
    if (!digest) return std::unexpected(to_io_error(digest.error()));
    return std::optional<std::string>(std::move(*digest));
}

// ------------------------------------------------------------ file source

}  // namespace

// ------------------------------------------------------------------ hex text

std::string to_hex_string(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

std::string to_hex_string(std::span<const std::byte> bytes) {
    return to_hex_string(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        bytes.size()));
}

std::string to_hex_string(std::string_view bytes) {
    return to_hex_string(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// --------------------------------------------------------------- in memory

FileHashes hash_reader(std::span<const unsigned char> bytes) {
    PassState state;
    // The length is known exactly, so the fuzzy hash always gets its hint.
    must(state.start(bytes.size()));
    bool fuzzy_done = false;
    if (bytes.size() >= PassOptions{}.parallel_from) {
        std::expected<void, Failure> fuzzy_result;
        try {
            std::thread worker([&] { fuzzy_result = state.update_fuzzy(bytes.data(), bytes.size()); });
            auto digests = state.update_digests(bytes.data(), bytes.size());
            worker.join();
            must(std::move(digests));
            must(std::move(fuzzy_result));
            fuzzy_done = true;
        } catch (const std::system_error&) {
            // No thread to be had: everything on the calling thread below.
            must(state.start(bytes.size()));
        }
    }
    if (!fuzzy_done) must(state.update_all(bytes.data(), bytes.size()));
    return must(state.finish());
}

FileHashes hash_reader(std::span<const std::byte> bytes) {
    return hash_reader(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

FileHashes hash_reader(std::string_view bytes) {
    return hash_reader(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string single_digest(DigestKind kind, std::span<const unsigned char> bytes) {
    SingleDigestState state;
    must(state.start(kind, bytes.size()));
    must(state.update(bytes.data(), bytes.size()));
    return must(state.finish());
}

std::string single_digest(DigestKind kind, std::string_view bytes) {
    return single_digest(
        kind, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return single_digest(DigestKind::Sha256, bytes); }

std::array<unsigned char, 16> md5_digest(std::string_view bytes) {
    SingleDigestState state;
    must(state.start(DigestKind::Md5, 0));
    must(state.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    const std::vector<unsigned char> out = must(state.finish_bytes());
    std::array<unsigned char, 16> result{};
    if (out.size() != result.size()) broken_invariant("MD5 digest has the wrong size");
    std::copy(out.begin(), out.end(), result.begin());
    return result;
}

// ------------------------------------------------------------------ sources

std::expected<FileHashes, support::IoError> hash_source(ReadSource& source, const PassOptions& options) {
    const std::size_t chunk = std::max<std::size_t>(options.chunk_size, 1);
    const std::uint64_t reported = source.reported_size();
    const bool parallel = reported != 0 && reported >= options.parallel_from;

    // One allocation serves both passes. A small source gets a buffer just
    // larger than its size, so that two reads (the second returning 0) do.
    const std::size_t small = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(reported + 1, std::min<std::size_t>(chunk, 16u << 10), chunk));
    const std::size_t storage_size = parallel ? chunk * kSlots : small;
    const auto storage = std::make_unique_for_overwrite<unsigned char[]>(storage_size);
    const std::span<unsigned char> buffer(storage.get(), storage_size);
    auto pass = [&](std::uint64_t hint) -> PassResult {
        if (parallel) return parallel_pass(source, buffer, chunk, hint);
        return sequential_pass(source, buffer, hint);
    };

    auto first = pass(reported);
    if (!first) return std::unexpected(first.error());
    if (*first) return std::move(**first);

    // The source did not hold the size it reported (it changed during the
    // pass, or never had it): hash again from the start without the hint.
    if (auto r = source.rewind(); !r) return std::unexpected(r.error());
    auto second = pass(0);
    if (!second) return std::unexpected(second.error());
    if (!*second) return std::unexpected(to_io_error("ssdeep hash finalisation failed"));
    return std::move(**second);
}

std::expected<std::string, support::IoError> single_digest(DigestKind kind, ReadSource& source,
                                                          const PassOptions& options) {
    const std::size_t chunk = std::max<std::size_t>(options.chunk_size, 1);
    const std::uint64_t reported = source.reported_size();
    // A small source gets a buffer just larger than its size (two reads do).
    const std::size_t size = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(reported + 1, std::min<std::size_t>(chunk, 16u << 10), chunk));
    const auto storage = std::make_unique_for_overwrite<unsigned char[]>(size);
    const std::span<unsigned char> buffer(storage.get(), size);

    auto first = single_pass(kind, source, buffer, kind == DigestKind::Ssdeep ? reported : 0);
    if (!first) return std::unexpected(first.error());
    if (*first) return std::move(**first);

    // Only a hinted fuzzy hash gets here: the source did not hold the size
    // it reported, so it is hashed again from the start without the hint.
    if (auto r = source.rewind(); !r) return std::unexpected(r.error());
    auto second = single_pass(kind, source, buffer, 0);
    if (!second) return std::unexpected(second.error());
    if (!*second) return std::unexpected(to_io_error("ssdeep hash finalisation failed"));
    return std::move(**second);
}

std::uint64_t HostFileSource::reported_size() const {
    const auto size = file_.status().st_size;
    return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

std::expected<std::size_t, support::IoError> HostFileSource::read(std::span<unsigned char> buffer) {
    return file_.read_some(std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
}

std::expected<void, support::IoError> HostFileSource::rewind() {
    if (::lseek(file_.fd(), 0, SEEK_SET) < 0) return std::unexpected(support::IoError::last_os_error());
    return {};
}

std::expected<FileHashes, support::IoError> hash_file(const std::filesystem::path& path) {
    auto file = support::open_host_file(path);
    if (!file) return std::unexpected(file.error());
    return hash_host_file(*file);
}

std::expected<FileHashes, support::IoError> hash_host_file(support::HostFile& file) {
    HostFileSource source(file);
    return hash_source(source);
}

}  // namespace multi_hasher

