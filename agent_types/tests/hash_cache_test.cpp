// Cached file hashing and file times on real files in a temporary directory;
// the clock and (where counting matters) the hasher are fed by the tests.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdint>
#include <string>

#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/process.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using namespace agent_types::survey;
using namespace std::chrono_literals;
using support::testing::IsOk;
using support::testing::TempDir;

std::string numbered(const char* prefix, int n) { return fmt::format("{}{}", prefix, n); }

void set_mtime(const std::filesystem::path& path, std::int64_t seconds, long nanos) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = nanos;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A hasher that records its calls and reports the file's bytes as its "md5".
struct CountingHasher {
    int calls = 0;
    HashCache::HashFn fn() {
        return [this](const std::filesystem::path& p) -> std::expected<FileHashes, std::string> {
            ++calls;
            FileHashes h;
            h.md5 = support::testing::slurp(p);
            h.size = h.md5.size();
            return h;
        };
    }
};

struct FakeClock {
    HashCache::Clock::time_point now{};
    HashCache::ClockFn fn() {
        return [this] { return now; };
    }
};

TEST(HashFileCached, SameFileIsHashedOnceAndTheDefaultHasherIsTheOnePassHasher) {
    TempDir dir;
    const auto file = dir.write("a.bin", "hello world");
    HashCache cache;
    auto first = hash_file_cached(file, cache);
    ASSERT_THAT(first, IsOk());
    auto direct = multi_hasher::hash_file(file);
    ASSERT_THAT(direct, IsOk());
    EXPECT_EQ(*first, *direct);
    EXPECT_EQ(cache.size(), 1u);

    CountingHasher hasher;
    HashCache counted({}, HashCache::kDefaultCapacity, hasher.fn());
    for (int i = 0; i < 3; ++i) {
        auto r = hash_file_cached(file, counted);
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(r->md5, "hello world");
    }
    EXPECT_EQ(hasher.calls, 1);
}

TEST(HashFileCached, RewrittenFileWithRestoredModificationTimeGetsNewDigests) {
    TempDir dir;
    const auto file = dir.write("tool", "AAAA");
    set_mtime(file, 1633080000, 987000000);
    CountingHasher hasher;
    HashCache cache({}, HashCache::kDefaultCapacity, hasher.fn());
    ASSERT_EQ(hash_file_cached(file, cache)->md5, "AAAA");

    // Same size, same modification time, different bytes: only the change
    // time (and possibly the inode) tells.
    dir.write("tool.new", "BBBB");
    set_mtime(dir / "tool.new", 1633080000, 987000000);
    std::filesystem::rename(dir / "tool.new", file);
    auto again = hash_file_cached(file, cache);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->md5, "BBBB");

    // In place, too (same inode).
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "CCCC", 4), 4);
    ::close(fd);
    set_mtime(file, 1633080000, 987000000);
    EXPECT_EQ(hash_file_cached(file, cache)->md5, "CCCC");
    EXPECT_EQ(hasher.calls, 3);
    EXPECT_EQ(cache.size(), 1u);
}

TEST(HashFileCached, MetadataErrorsAreReturnedAndNothingIsCached) {
    TempDir dir;
    HashCache cache;
    auto missing = hash_file_cached(dir / "missing", cache);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

    std::filesystem::create_symlink("loop", dir / "loop");
    auto loop = hash_file_cached(dir / "loop", cache);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().display(), "Too many levels of symbolic links (os error 40)");

    const auto old = dir.write("old", "x");
    set_mtime(old, -86400, 0);
    auto before_epoch = hash_file_cached(old, cache);
    ASSERT_FALSE(before_epoch.has_value());
    EXPECT_EQ(before_epoch.error().display(), "modification time is before the Unix epoch");
    EXPECT_EQ(cache.size(), 0u);
}

TEST(HashFileCached, HashingFailuresLandInTheErrorKeyAndAreCached) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("fifo", dir / "to_fifo");
    HashCache cache;
    for (const char* name : {"fifo", "to_fifo"}) {
        const auto start = std::chrono::steady_clock::now();
        auto r = hash_file_cached(dir / name, cache);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_THAT(r, IsOk()) << name;
        EXPECT_EQ(r->error, "Not a regular file") << name;
        EXPECT_EQ(*r, failed_hashes("Not a regular file"));
    }
    auto device = hash_file_cached("/dev/null", cache);
    ASSERT_THAT(device, IsOk());
    EXPECT_EQ(device->error, "Not a regular file");
    auto directory = hash_file_cached(dir.path(), cache);
    ASSERT_THAT(directory, IsOk());
    EXPECT_EQ(directory->error, "Is a directory (os error 21)");

    int calls = 0;
    HashCache counted({}, HashCache::kDefaultCapacity, [&](const std::filesystem::path&) {
        ++calls;
        return std::expected<FileHashes, std::string>(std::unexpected("Permission denied (os error 13)"));
    });
    const auto file = dir.write("f", "data");
    for (int i = 0; i < 2; ++i) {
        auto r = hash_file_cached(file, counted);
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(*r, failed_hashes("Permission denied (os error 13)"));
        EXPECT_EQ(r->size, 0u);
        EXPECT_EQ(r->entropy, 0.0);
        EXPECT_TRUE(r->md5.empty() && r->sha1.empty() && r->sha256.empty() && r->ssdeep.empty());
    }
    EXPECT_EQ(calls, 1);
}

TEST(HashFileCached, SweepRunsPastThe1023rdEntryAndKeepsYoungEntries) {
    TempDir dir;
    const auto file = dir.write("f", "x");
    // Distinct keys through distinct paths (links to one file).
    auto path_n = [&](int n) {
        auto p = dir / numbered("l", n);
        if (!std::filesystem::exists(p)) std::filesystem::create_symlink("f", p);
        return p;
    };
    FakeClock clock;
    CountingHasher hasher;
    HashCache cache(clock.fn(), HashCache::kDefaultCapacity, hasher.fn());

    for (int i = 0; i < 500; ++i) ASSERT_THAT(hash_file_cached(path_n(i), cache), IsOk());
    clock.now += 1800s;
    for (int i = 500; i < 1023; ++i) ASSERT_THAT(hash_file_cached(path_n(i), cache), IsOk());
    clock.now += 1800s;  // the first 500 are now exactly an hour old

    // A hit on a full cache of 1023 entries does not sweep.
    ASSERT_THAT(hash_file_cached(path_n(0), cache), IsOk());
    EXPECT_EQ(cache.size(), 1023u);

    // The 1024th distinct entry does.
    ASSERT_THAT(hash_file_cached(path_n(1023), cache), IsOk());
    EXPECT_EQ(cache.size(), 524u);
    // The swept ones are hashed again when next met, the young ones are not.
    const int calls = hasher.calls;
    ASSERT_THAT(hash_file_cached(path_n(600), cache), IsOk());
    EXPECT_EQ(hasher.calls, calls);
    ASSERT_THAT(hash_file_cached(path_n(1), cache), IsOk());
    EXPECT_EQ(hasher.calls, calls + 1);
}

TEST(HashFileCached, ReinsertedKeyOutlivesItsOldQueueRecord) {
    TempDir dir;
    const auto file = dir.write("f", "AAAA");
    set_mtime(file, 1633080000, 0);
    FakeClock clock;
    CountingHasher hasher;
    HashCache cache(clock.fn(), HashCache::kDefaultCapacity, hasher.fn());
    ASSERT_EQ(hash_file_cached(file, cache)->md5, "AAAA");

    clock.now += 3599s;
    dir.write("f", "BBBB");
    set_mtime(file, 1633080000, 0);
    ASSERT_EQ(hash_file_cached(file, cache)->md5, "BBBB");  // inserted again, younger

    for (int i = 0; i < 1023; ++i) {
        auto p = dir / numbered("l", i);
        std::filesystem::create_symlink("f", p);
        ASSERT_THAT(hash_file_cached(p, cache), IsOk());
    }
    clock.now += 1s;  // the first insertion of "f" is an hour old, the second is not
    auto p = dir / "last";
    std::filesystem::create_symlink("f", p);
    ASSERT_THAT(hash_file_cached(p, cache), IsOk());
    EXPECT_EQ(cache.size(), 1025u);
    const int calls = hasher.calls;
    EXPECT_EQ(hash_file_cached(file, cache)->md5, "BBBB");
    EXPECT_EQ(hasher.calls, calls);
}

TEST(HashFileCached, CapacityDropsTheOldestEntries) {
    TempDir dir;
    dir.write("f", "x");
    CountingHasher hasher;
    HashCache cache({}, 4, hasher.fn());
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back(dir / numbered("l", i));
        std::filesystem::create_symlink("f", paths.back());
        ASSERT_THAT(hash_file_cached(paths.back(), cache), IsOk());
    }
    EXPECT_EQ(cache.size(), 4u);
    ASSERT_THAT(hash_file_cached(paths[5], cache), IsOk());
    EXPECT_EQ(hasher.calls, 6);
    ASSERT_THAT(hash_file_cached(paths[0], cache), IsOk());  // was dropped
    EXPECT_EQ(hasher.calls, 7);
    EXPECT_EQ(cache.size(), 4u);
}

TEST(HashCacheKey, MillisecondsWithoutOverflow) {
    struct Case {
        std::int64_t seconds;
        std::int64_t nanos;
        const char* key;
    };
    for (const Case& c : {Case{0, 0, "/a:0"}, Case{0, 5'999'999, "/a:5"}, Case{1, 5'000'000, "/a:1005"},
                          Case{1633080000, 987'654'321, "/a:1633080000987"},
                          Case{INT64_MAX, 999'999'999, "/a:9223372036854775807999"}}) {
        EXPECT_EQ(hash_cache_key("/a", c.seconds, c.nanos), c.key);
    }
}

TEST(FileTimes, ModifiedIsKeptToMillisecondsAndCreatedIsNeverRead) {
    TempDir dir;
    const auto file = dir.write("f", "x");
    set_mtime(file, 1633080000, 987'654'321);
    auto times = FileTimes::from_path(file);
    ASSERT_THAT(times, IsOk());
    EXPECT_FALSE(times->created.has_value());
    ASSERT_TRUE(times->modified.has_value());
    EXPECT_EQ(support::format_rfc3339(*times->modified), "2021-10-01T09:20:00.987Z");

    set_mtime(file, -1, 0);
    auto before_epoch = FileTimes::from_path(file);
    ASSERT_THAT(before_epoch, IsOk());
    EXPECT_FALSE(before_epoch->modified.has_value());

    auto missing = FileTimes::from_path(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(FileTimes, ModifiedOnlyWithinTheFourDigitYears) {
    struct Case {
        std::int64_t seconds;
        long nanos;
        bool present;
    };
    // Before 1970, 1970 itself, the last millisecond of 9999, the year 10000,
    // the year 30000 and the largest time.
    for (const Case& c : {Case{-1, 999'999'999, false}, Case{0, 0, true}, Case{253402300799, 999'999'999, true},
                          Case{253402300800, 0, false}, Case{884541340800, 0, false},
                          Case{INT64_MAX, 999'999'999, false}}) {
        struct stat st {};
        st.st_mtim.tv_sec = static_cast<time_t>(c.seconds);
        st.st_mtim.tv_nsec = c.nanos;
        const auto t = FileTimes::from_stat(st);
        EXPECT_EQ(t.modified.has_value(), c.present) << c.seconds;
        EXPECT_FALSE(t.created.has_value());
    }
}

TEST(FileTimes, FarFutureFileGetsNoModifiedTimeAndStillHashes) {
    // ext4 clamps times to 2446; tmpfs keeps the year 30000.
    const std::filesystem::path shm = "/dev/shm";
    if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no /dev/shm to hold a far-future time";
    const auto file = shm / ("zorv-far-future-" + std::to_string(::getpid()));
    { std::ofstream(file) << "x"; }
    set_mtime(file, 884541340800, 0);  // year 30000
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_mtim.tv_sec != 884541340800) {
        std::filesystem::remove(file);
        GTEST_SKIP() << "/dev/shm does not keep a far-future time";
    }
    auto times = FileTimes::from_path(file);
    HashCache cache;
    auto r = hash_file_cached(file, cache);
    process::SurveyProcess p;
    p.process.path = file;
    process::fill_file_times(p);
    std::filesystem::remove(file);
    ASSERT_THAT(times, IsOk());
    EXPECT_FALSE(times->modified.has_value());
    ASSERT_THAT(r, IsOk());
    EXPECT_FALSE(r->error.has_value());
    EXPECT_NE(p.write_json()->find("\"modified\":null"), std::string::npos);
}

TEST(ProcessFill, HashesAndTimesFollowThePath) {
    TempDir dir;
    const auto file = dir.write("bin", "#!/bin/sh\n");
    set_mtime(file, 1633080000, 987'000'000);
    HashCache cache;

    process::SurveyProcess without_path;
    without_path.hashes.md5 = "kept";
    without_path.times.created = support::UtcTime::from_unix(1);
    process::fill_hashes(without_path, cache);
    process::fill_file_times(without_path);
    EXPECT_EQ(without_path.hashes.md5, "kept");
    EXPECT_EQ(without_path.times, FileTimes{});

    process::SurveyProcess p;
    p.process.path = file;
    process::fill_hashes(p, cache);
    process::fill_file_times(p);
    EXPECT_EQ(p.hashes, *multi_hasher::hash_file(file));
    EXPECT_EQ(p.times.modified, support::UtcTime::from_unix(1633080000, 987'000'000));

    process::SurveyProcess gone;
    gone.process.path = dir / "gone";
    gone.times.modified = support::UtcTime::from_unix(1);
    process::fill_hashes(gone, cache);
    process::fill_file_times(gone);
    EXPECT_EQ(gone.hashes, failed_hashes("No such file or directory (os error 2)"));
    EXPECT_EQ(gone.times, FileTimes{});

    process::SurveyProcess old;
    old.process.path = dir / "old";
    dir.write("old", "x");
    set_mtime(dir / "old", -5, 0);
    process::fill_hashes(old, cache);
    process::fill_file_times(old);
    EXPECT_EQ(old.hashes, failed_hashes("modification time is before the Unix epoch"));
    EXPECT_FALSE(old.times.modified.has_value());
    EXPECT_NE(old.write_json()->find("\"modified\":null"), std::string::npos);
}

}  // namespace
