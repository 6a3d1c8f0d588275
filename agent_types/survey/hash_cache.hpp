#pragma once
// Cached file hashing for one survey (or one real-time monitor): a file is read
// and hashed at most once per path and modification time while its entry lives.
//
// Every lookup opens the file first (`support::open_host_file`), and what the
// cache compares comes from the fstat of that open file, taken before any byte
// is read; a file missed is then hashed through that same open file, so the
// digests stored always belong to the file whose metadata they are filed under,
// even when the path is replaced meanwhile.
//
// An entry is looked up by "<path>:<modification time in milliseconds>" and
// also remembers the file's device, inode, size, modification time in
// nanoseconds and change time; any difference counts as a miss, so a file replaced with its modification time restored is
// hashed again. Entries are kept in insertion order as well: once the cache
// holds more than 1023 entries, every entry an hour old or older is dropped
// from the front, and the cache never holds more than its capacity (the oldest
// entries go first and are hashed again when next met).
//
// A survey's cache also finds a file by its identity (device, inode, size and
// modification time in nanoseconds, the change time compared as above), so a
// file met under several paths (/bin and /usr/bin on a merged-/usr host, hard
// links, symbolic links) is read once. That index is never swept by age: it
// lives as long as the survey. It is bounded by the capacity as well (the
// oldest identities go first), which only a long-lived cache can reach.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent_types/survey/blocks.hpp"
#include "support/host.hpp"
#include "support/io_error.hpp"

namespace agent_types::survey {

class HashCache {
public:
    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;
    // Hashes one file just opened (nothing read from it yet); the error is the
    // failure's text. The default is the one-pass hasher. `hash_all` calls it
    // from several threads at once.
    using HashFn = std::function<std::expected<FileHashes, std::string>(support::HostFile&)>;
    // Whether files are also found by their identity.
    enum class Index { Path, PathAndIdentity };

    static constexpr std::size_t kSweepThreshold = 1023;
    static constexpr std::size_t kDefaultCapacity = 65536;
    static constexpr std::chrono::seconds kMaxAge{3600};

    // A survey's cache: the steady clock, the default capacity, the one-pass
    // hasher and the identity index.
    HashCache() : HashCache(ClockFn{}, kDefaultCapacity, HashFn{}, Index::PathAndIdentity) {}
    // `clock` defaults to the steady clock and `hasher` to the one-pass
    // hasher; tests pass their own. Without `Index::PathAndIdentity` files are
    // found by path only.
    explicit HashCache(ClockFn clock, std::size_t capacity = kDefaultCapacity, HashFn hasher = {},
                       Index index = Index::Path);

    // Path entries held.
    std::size_t size() const { return entries_.size(); }
    bool contains(const std::string& key) const { return entries_.contains(key); }
    std::size_t capacity() const { return capacity_; }

    // Files opened and handed to the hasher, the bytes it hashed from them,
    // and the calls of `hash` answered without reading.
    std::uint64_t files_read() const { return files_read_; }
    std::uint64_t bytes_read() const { return bytes_read_; }
    std::uint64_t hits() const { return hits_; }
    // "Hash cache: {} files read ({} bytes), {} hits".
    std::string summary_text() const;

    // What `hash_file_cached` does.
    [[nodiscard]] std::expected<FileHashes, support::IoError> hash(
        const std::filesystem::path& path, const support::HostRoot& root = support::HostRoot::real());

    // Hashes the distinct files among `paths` that the cache does not hold
    // yet, each read once, on up to min(online CPUs, 8) threads, and stores
    // the results as `hash` would (failures with their text); afterwards
    // `hash` answers for these paths without reading. Paths whose metadata
    // cannot be read are left to `hash`, which returns that error. The cache
    // itself is only touched on the calling thread.
    void hash_all(const std::vector<std::filesystem::path>& paths,
                  const support::HostRoot& root = support::HostRoot::real());

private:
    // The identity index's key.
    struct FileId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t mtime_sec = 0;
        std::int64_t mtime_nsec = 0;
        friend bool operator==(const FileId&, const FileId&) = default;
    };
    struct FileIdHash {
        std::size_t operator()(const FileId& id) const;
    };
    // What a stored entry must match.
    struct Identity {
        FileId id;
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
    struct IndexEntry {
        Identity identity;
        FileHashes hashes;
    };
    // A file opened whose digests the cache does not hold.
    struct Pending {
        std::string key;
        Identity identity;
        support::HostFile file;
    };
    // The answer, or the open file to hash.
    using Lookup = std::variant<std::expected<FileHashes, support::IoError>, Pending>;

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
    // Opens the file and answers from the cache when it can (`hit` is then
    // set); a file that cannot be opened is stored with its failure's text.
    Lookup look_up(const std::filesystem::path& path, const support::HostRoot& root, bool& hit);
    // Runs the hasher; touches nothing of the cache but the hasher itself.
    FileHashes read(support::HostFile& file) const;
    // Stores the digests of a file read (`read_here`) or of another path of
    // a file read at the same time.
    void store(Pending& pending, const FileHashes& hashes, bool read_here);
    void index(const Identity& identity, const FileHashes& hashes);
    void insert(std::string key, Identity identity, FileHashes hashes, Clock::time_point when);
    void sweep(Clock::time_point now);
    // Drops the front queue record; true when it still named a live entry.
    bool pop_front_record();

    ClockFn clock_;
    HashFn hasher_;
    std::size_t capacity_;
    Index index_mode_;
    std::uint64_t next_serial_ = 1;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<QueueRecord> order_;
    std::unordered_map<FileId, IndexEntry, FileIdHash> index_;
    std::deque<FileId> index_order_;
    std::uint64_t files_read_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t hits_ = 0;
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
