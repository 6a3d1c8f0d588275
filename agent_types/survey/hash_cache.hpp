#pragma once
// Cached file hashing for one survey (or one real-time monitor): a file is read
// and hashed at most once per path and modification time while its entry lives.
//
// An entry is looked up by "<path>:<modification time in milliseconds>" and
// also remembers the file's device, inode, size and change time; any difference
// counts as a miss, so a file replaced with its modification time restored is
// hashed again. Entries are kept in insertion order as well: once the cache
// holds more than 1023 entries, every entry an hour old or older is dropped
// from the front, and the cache never holds more than its capacity (the oldest
// entries go first and are hashed again when next met).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>

#include "agent_types/survey/blocks.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace agent_types::survey {

class HashCache {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;
    // Hashes one file; the error is the failure's text. The default is the
    // one-pass hasher.
    using HashFn = std::function<std::expected<FileHashes, std::string>(const std::filesystem::path&)>;

    static constexpr std::size_t kSweepThreshold = 1023;
    static constexpr std::size_t kDefaultCapacity = 65536;
    static constexpr std::chrono::seconds kMaxAge{3600};

    HashCache() : HashCache(ClockFn{}) {}
    // `clock` defaults to the steady clock and `hasher` to the one-pass
    // hasher; tests pass their own.
    explicit HashCache(ClockFn clock, std::size_t capacity = kDefaultCapacity, HashFn hasher = {});

    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const { return entries_.contains(key); }
    std::size_t capacity() const { return capacity_; }

    // What `hash_file_cached` does.
    [[nodiscard]] std::expected<FileHashes, support::IoError> hash(
        const std::filesystem::path& path, const support::HostRoot& root = support::HostRoot::real());

private:
    struct Identity {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t ctime_sec = 0;
        std::int64_t ctime_nsec = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };
    struct Entry {
        std::uint64_t serial = 0;  // matches the queue record that inserted it
        Identity identity;
        FileHashes hashes;
    };
    struct QueueRecord {
        std::string key;
        std::uint64_t serial;
        Clock::time_point inserted;
    };

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    void insert(std::string key, Identity identity, FileHashes hashes, Clock::time_point when);
    void sweep(Clock::time_point now);
    // Drops the front queue record; true when it still named a live entry.
    bool pop_front_record();

    ClockFn clock_;
    HashFn hasher_;
    std::size_t capacity_;
    std::uint64_t next_serial_ = 1;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<QueueRecord> order_;
};

// The hashes of the file at `path` through `cache`. Fails only when the file's
// metadata cannot be read or its modification time lies before 1970 (nothing
// is cached then); a file that cannot be hashed gives a block whose "error"
// holds the failure's text, and that result is cached too.
[[nodiscard]] std::expected<FileHashes, support::IoError> hash_file_cached(
    const std::filesystem::path& path, HashCache& cache, const support::HostRoot& root = support::HostRoot::real());

// The cache key: path text, ":", milliseconds since 1970 in decimal (formed
// without overflow for any 64-bit seconds value).
std::string hash_cache_key(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace agent_types::survey
