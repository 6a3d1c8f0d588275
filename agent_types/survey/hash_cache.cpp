#include "agent_types/survey/hash_cache.hpp"

#include <utility>

namespace agent_types::survey {

std::string hash_cache_key(const std::filesystem::path& path, std::int64_t seconds, std::int64_t nanoseconds) {
    std::string key = path.native();
    key += ':';
    const std::int64_t millis = nanoseconds / 1'000'000;
    if (seconds == 0) {
        key += std::to_string(millis);
    } else {
        // seconds * 1000 + millis, written as the seconds' digits and three
        // more, so no multiplication can overflow.
        key += std::to_string(seconds);
        const std::string ms = std::to_string(millis);
        key.append(3 - ms.size(), '0');
        key += ms;
    }
    return key;
}

HashCache::HashCache(ClockFn clock, std::size_t capacity, HashFn hasher)
    : clock_(std::move(clock)), hasher_(std::move(hasher)), capacity_(capacity) {
    if (capacity_ == 0) capacity_ = 1;
}

std::expected<FileHashes, support::IoError> hash_file_cached(const std::filesystem::path& path, HashCache& cache,
                                                             const support::HostRoot& root) {
    return cache.hash(path, root);
}

std::expected<FileHashes, support::IoError> HashCache::hash(const std::filesystem::path& path,
                                                            const support::HostRoot& root) {
    const std::filesystem::path host_path = root.path(path);
    auto st = support::stat_path(host_path);
    if (!st) return std::unexpected(st.error());

    const std::int64_t mtime_sec = st->st_mtim.tv_sec;
    const std::int64_t mtime_nsec = st->st_mtim.tv_nsec;
    if (mtime_sec < 0) {
        return std::unexpected(support::IoError::custom(support::IoErrorKind::InvalidData,
                                                        "modification time is before the Unix epoch"));
    }

    const Identity identity{
        static_cast<std::uint64_t>(st->st_dev),
        static_cast<std::uint64_t>(st->st_ino),
        static_cast<std::uint64_t>(st->st_size),
        static_cast<std::int64_t>(st->st_ctim.tv_sec),
        static_cast<std::int64_t>(st->st_ctim.tv_nsec),
    };
    std::string key = hash_cache_key(path, mtime_sec, mtime_nsec);

    FileHashes result;
    if (auto it = entries_.find(key); it != entries_.end() && it->second.identity == identity) {
        result = it->second.hashes;
    } else {
        if (hasher_) {
            auto hashed = hasher_(host_path);
            result = hashed ? std::move(*hashed) : failed_hashes(std::move(hashed.error()));
        } else {
            auto hashed = multi_hasher::hash_file(host_path);
            result = hashed ? std::move(*hashed) : failed_hashes(hashed.error().display());
        }
        insert(std::move(key), identity, result, now());
    }
    sweep(now());
    return result;
}

void HashCache::insert(std::string key, Identity identity, FileHashes hashes, Clock::time_point when) {
    const std::uint64_t serial = next_serial_++;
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
