/*
 * Answers a path's hashes from memory or by reading the file, in three steps: look_up opens the
 * file and tries the maps, read runs the hasher, and store files the result. hash takes one path
 * through them; hash_all keeps look_up and store on the calling thread and gives only read to
 * helpers, so the maps need no lock. Path entries and their queue are tied by serial numbers, and
 * a queue record whose serial differs from its entry's is stale. sweep follows the inserts to
 * enforce age and capacity.
 */
#include "agent_types/survey/hash_cache.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "multi_hasher/multi_hasher.hpp"

namespace agent_types::survey {

std::string hash_cache_key(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
    std::string key = path.native();
    key += ':';
    const std::int64_t millis = nanoseconds / 1'000'000;
    // With zero seconds the milliseconds are the whole number; the padded form would write 0007
    // for 7.
    if (seconds == 0) {
        key += std::to_string(millis);
    } else {
        // seconds * 1000 + millis, written as the seconds' digits and three
        // more, so no multiplication can overflow.
        key += std::to_string(seconds);
        const std::string ms = std::to_string(millis);
        // 5 seconds and 7,000,000 nanoseconds give "5", "00" and "7", so 5007. Nanoseconds must
        // stay below one second: a fourth digit would make 3 - size wrap around.
        key.append(3 - ms.size(), '0');
        key += ms;
    }
    return key;
}

namespace {

// Threads that hash at once, the calling thread included.
std::size_t hashing_threads() {
    // sysconf returns -1 when it cannot tell, which the clamp turns into one thread.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<std::size_t>(std::clamp<long>(online, 1, 8));
}

// Files held open at once by `hash_all`: a small share of the descriptors the
// process may open, so that no other open fails for want of one.
std::size_t open_files_per_round() {
    struct rlimit limit {};
    std::uint64_t allowed = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) allowed = limit.rlim_cur;
    // A limit of 1024 gives 128 files and 256 gives 32; below 64 the floor of 8 applies.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(allowed / 8, 8, 128));
}

}  // namespace

HashCache::HashCache(ClockFn clock, std::size_t capacity, HashFn hasher, Index index)
    : clock_(std::move(clock)), hasher_(std::move(hasher)), capacity_(capacity), index_mode_(index) {
    // With a capacity of zero, the sweep after each insert would empty the cache again.
    if (capacity_ == 0) capacity_ = 1;
}

std::size_t HashCache::FileIdHash::operator()(const FileId& id) const {
    std::size_t h = std::hash<std::uint64_t>{}(id.inode);
    for (const std::uint64_t v : {id.device, id.size, static_cast<std::uint64_t>(id.mtime_sec),
                                  static_cast<std::uint64_t>(id.mtime_nsec)}) {
        // Each step mixes in the hash so far, so the order of the fields counts. The change time
        // is no part of the key; lookups compare it afterwards through Identity.
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return h;
}

std::string HashCache::summary_text() const {
    return fmt::format("Hash cache: {} files read ({} bytes), {} hits", files_read_, bytes_read_, hits_);
}

std::expected<FileHashes, support::IoError> hash_file_cached(const std::filesystem::path& path, HashCache& cache,
                                                             const support::HostRoot& root) {
    return cache.hash(path, root);
}

HashCache::Lookup HashCache::look_up(const std::filesystem::path& path, const support::HostRoot& root, bool& hit) {
    const std::filesystem::path host_path = root.path(path);
    auto file = support::open_host_file(host_path);
    struct stat st {};
    if (file) {
        st = file->status();
    } else {
        // Not opened: the path's metadata tells a missing file (an error,
        // nothing cached) from one that is there but cannot be read.
        auto path_st = support::stat_path(host_path);
        if (!path_st) return std::unexpected(path_st.error());
        st = *path_st;
    }

    const std::int64_t mtime_sec = st.st_mtim.tv_sec;
    const std::int64_t mtime_nsec = st.st_mtim.tv_nsec;
    // The key joins digits, which works only from zero up: -1 second plus 500 ms is -500 ms but
    // would be written -1500.
    if (mtime_sec < 0) {
        return std::unexpected(support::IoError::custom(support::IoErrorKind::InvalidData,
                                                        "modification time is before the Unix epoch"));
    }
    const Identity identity{
        FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size), mtime_sec, mtime_nsec},
        static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec),
    };
    std::string key = hash_cache_key(path, mtime_sec, mtime_nsec);

    // A hit leaves the queue record as it is, so an entry's age counts from its insert, not from
    // its last use.
    if (auto it = entries_.find(key); it != entries_.end() && it->second.identity == identity) {
        hit = true;
        return it->second.hashes;
    }
    // Tested after the path lookup, so a failure already stored is answered as a hit. It is filed
    // under this path only, not in the identity index, since another path to the same file may
    // open.
    if (!file) {
        FileHashes failed = failed_hashes(file.error().display());
        insert(std::move(key), identity, failed, now());
        return failed;
    }
    if (index_mode_ == Index::PathAndIdentity) {
        if (auto it = index_.find(identity.id); it != index_.end() && it->second.identity == identity) {
            hit = true;
            // Gives this path an entry of its own, so its next lookup ends at the first check.
            // insert does not touch index_, so `it` stays valid for the return.
            insert(std::move(key), identity, it->second.hashes, now());
            return it->second.hashes;
        }
    }
    return Pending{std::move(key), identity, std::move(*file)};
}

// Both kinds of failure become a block holding the text, so there is a result to store unless the
// hasher throws. Several threads run this at once in hash_all, so it must not write to members.
FileHashes HashCache::read(support::HostFile& file) const {
    if (hasher_) {
        auto hashed = hasher_(file);
        return hashed ? std::move(*hashed) : failed_hashes(std::move(hashed.error()));
    }
    auto hashed = multi_hasher::hash_host_file(file);
    return hashed ? std::move(*hashed) : failed_hashes(hashed.error().display());
}

// Moves the key out, so a Pending can be stored only once. The counters rise only for the job that
// read the file; a path sharing that read adds an entry but no bytes.
void HashCache::store(Pending& pending, const FileHashes& hashes, bool read_here) {
    if (read_here) {
        ++files_read_;
        bytes_read_ += hashes.size;
    }
    if (index_mode_ == Index::PathAndIdentity) index(pending.identity, hashes);
    insert(std::move(pending.key), pending.identity, hashes, now());
}

void HashCache::index(const Identity& identity, const FileHashes& hashes) {
    auto [it, added] = index_.try_emplace(identity.id);
    it->second = IndexEntry{identity, hashes};
    // An id already held, as when only the change time moved, gets its new record but keeps its
    // place in the queue. index_order_ thus names each id once, and the loop below can pop without
    // looking for stale records.
    if (!added) return;
    index_order_.push_back(identity.id);
    while (index_.size() > capacity_) {
        index_.erase(index_order_.front());
        index_order_.pop_front();
    }
}

std::expected<FileHashes, support::IoError> HashCache::hash(const std::filesystem::path& path,
                                                            const support::HostRoot& root) {
    bool hit = false;
    Lookup looked = look_up(path, root, hit);
    std::expected<FileHashes, support::IoError> result;
    if (auto* pending = std::get_if<Pending>(&looked)) {
        FileHashes hashes = read(pending->file);
        store(*pending, hashes, true);
        result = std::move(hashes);
    } else {
        result = std::move(std::get<0>(looked));
        if (!result) return result;
    }
    if (hit) ++hits_;
    // `result` is a copy, so the sweep may drop even the entry it came from.
    sweep(now());
    return result;
}

// Misses gather as jobs until `reads` holds per_round open files; run_round then hashes, stores
// and drops them before more are opened. Reads count in files_read_, but answers found here do not
// count as hits.
void HashCache::hash_all(const std::vector<std::filesystem::path>& paths, const support::HostRoot& root) {
    // One round: files opened on this thread, read on up to `threads`
    // threads, stored here once every reader is done.
    struct Job {
        Pending pending;
        std::size_t source;  // the job whose read serves this one (itself when it reads)
    };
    std::vector<Job> jobs;
    std::vector<std::size_t> reads;
    const std::size_t threads = hashing_threads();
    const std::size_t per_round = open_files_per_round();

    auto run_round = [&] {
        std::vector<std::optional<FileHashes>> results(jobs.size());
        std::atomic<std::size_t> next{0};
        // Each file is read by the one thread that claimed its slot, which
        // alone writes its result. A file whose read throws (no memory) is
        // left to a later `hash`.
        auto work = [&]() noexcept {
            // Relaxed order is enough: the atomic add alone gives each slot to one thread, and the
            // joins below make the results visible to the calling thread.
            for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < reads.size();) {
                const std::size_t j = reads[k];
                try {
                    results[j] = read(jobs[j].pending.file);
                } catch (const std::exception&) {
                }
            }
        };
        std::vector<std::thread> helpers;
        try {
            // Counts from 1 because the calling thread works too: 8 threads and 3 reads start 2
            // helpers.
            for (std::size_t t = 1; t < std::min(threads, reads.size()); ++t) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads to be had: the ones started and this one do.
        }
        work();
        for (auto& helper : helpers) helper.join();

        for (std::size_t j = 0; j < jobs.size(); ++j) {
            const std::size_t source = jobs[j].source;
            // A read that threw left no result, so its job and those sharing it are skipped and
            // stay uncached.
            if (!results[source]) continue;
            store(jobs[j].pending, *results[source], source == j);
            sweep(now());
        }
        jobs.clear();
        reads.clear();
    };

    std::unordered_set<std::string> seen;
    for (const auto& path : paths) {
        if (!seen.insert(path.native()).second) continue;
        bool hit = false;
        Lookup looked = look_up(path, root, hit);
        auto* pending = std::get_if<Pending>(&looked);
        if (pending == nullptr) {
            // A stored failure or an identity match may have added an entry; an error added none.
            if (std::get<0>(looked)) sweep(now());
            continue;
        }
        // Another path of a file opened in this round shares its read.
        std::size_t source = jobs.size();
        // Compares only with the files of this round, at most 128. Those of earlier rounds were
        // stored already, and look_up finds them by identity when that index is on.
        for (std::size_t k : reads) {
            const Pending& other = jobs[k].pending;
            if (other.identity == pending->identity) {
                source = k;
                break;
            }
        }
        if (source == jobs.size()) {
            reads.push_back(source);
        } else {
            // Replacing the file keeps the open ones down to those in `reads`, the number
            // per_round limits.
            pending->file = support::HostFile{};
        }
        jobs.push_back(Job{std::move(*pending), source});
        if (reads.size() == per_round) run_round();
    }
    if (!jobs.empty()) run_round();
}

void HashCache::insert(std::string key, Identity identity, FileHashes hashes, Clock::time_point when) {
    const std::uint64_t serial = next_serial_++;
    // Inserting a held key again overwrites its entry under a new serial and leaves the old queue
    // record behind: a record with serial 3 no longer matches an entry with serial 9. This spares
    // a search through the queue. The key is used here before it is moved into the new record.
    Entry& entry = entries_[key];
    entry.serial = serial;
    entry.identity = identity;
    entry.hashes = std::move(hashes);
    order_.push_back(QueueRecord{std::move(key), serial, when});

    // Records of keys inserted again since pile up only when one key keeps
    // changing; drop them when they outnumber the live entries.
    if (order_.size() > 2 * entries_.size() + 64) {
        std::deque<QueueRecord> live;
        for (auto& rec : order_) {
            auto it = entries_.find(rec.key);
            if (it != entries_.end() && it->second.serial == rec.serial) live.push_back(std::move(rec));
        }
        order_ = std::move(live);
    }
}

// The queue must not be empty. A stale record is removed without touching the newer entry of the
// same key.
bool HashCache::pop_front_record() {
    QueueRecord& rec = order_.front();
    bool live = false;
    if (auto it = entries_.find(rec.key); it != entries_.end() && it->second.serial == rec.serial) {
        entries_.erase(it);
        live = true;
    }
    order_.pop_front();
    return live;
}

void HashCache::sweep(Clock::time_point now) {
    // At or below the threshold, age is not checked at all. Above it, records stand in insertion
    // order, so the first live one younger than an hour ends the search, as those behind it are
    // younger still; stale ones met on the way are dropped.
    if (entries_.size() > kSweepThreshold) {
        while (!order_.empty()) {
            const QueueRecord& rec = order_.front();
            auto it = entries_.find(rec.key);
            const bool live = it != entries_.end() && it->second.serial == rec.serial;
            if (live && now - rec.inserted < kMaxAge) break;
            pop_front_record();
        }
    }
    while (entries_.size() > capacity_ && !order_.empty()) pop_front_record();
}

}  // namespace agent_types::survey
