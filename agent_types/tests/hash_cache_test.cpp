// Cached file hashing and file times on real files in a temporary directory;
// the clock and (where counting matters) the hasher are fed by the tests.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/process.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using namespace agent_types::survey;
using namespace std::chrono_literals;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using support::testing::TempDir;

std::string numbered(const char* prefix, int n) { return fmt::format("{}{}", prefix, n); }

// Only the modification time is set; UTIME_OMIT leaves the access time alone. The call also moves
// the file's change time to the present, which cannot be set back this way, and the rewrite tests
// depend on that. The ASSERT leaves just this helper, so a caller carries on after a failure.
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
    // The returned function holds a pointer to this object, so the hasher must outlive any cache
    // that was given it. The counter is a plain int, so calls must not overlap;
    // SharedCountingHasher is there for hashing on several threads.
    HashCache::HashFn fn() {
        return [this](support::HostFile& file) -> std::expected<FileHashes, std::string> {
            ++calls;
            FileHashes h;
            if (auto read = file.read_to_end(h.md5); !read) return std::unexpected(read.error().display());
            h.size = h.md5.size();
            return h;
        };
    }
};

// Time moves only when a test changes now. The function reads the member through this at each
// call, so a cache already built with it sees the new time.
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
    // Hashing directly, without the cache, gives an independent result to compare with the cache's
    // default hasher.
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
    // Pins the time before the first lookup, so that the later versions of the file can be given
    // exactly the same modification time and size.
    set_mtime(file, 1633080000, 987000000);
    CountingHasher hasher;
    HashCache cache({}, HashCache::kDefaultCapacity, hasher.fn());
    ASSERT_EQ(hash_file_cached(file, cache)->md5, "AAAA");

    // Same size, same modification time, different bytes: only the change
    // time (and possibly the inode) tells.
    dir.write("tool.new", "BBBB");
    set_mtime(dir / "tool.new", 1633080000, 987000000);
    // The rename puts another file under the old path. Its size is still 4 and its modification
    // time still 1633080000.987, so a cache that compared only those would answer "AAAA".
    std::filesystem::rename(dir / "tool.new", file);
    auto again = hash_file_cached(file, cache);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->md5, "BBBB");

    // In place, too (same inode).
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "CCCC", 4), 4);
    ::close(fd);
    // Truncating and writing moved the modification time; putting it back leaves the change time
    // as the only difference from the version hashed before.
    set_mtime(file, 1633080000, 987000000);
    EXPECT_EQ(hash_file_cached(file, cache)->md5, "CCCC");
    EXPECT_EQ(hasher.calls, 3);
    // All three versions share one key, the path plus the modification time in milliseconds, so
    // each new result replaces the entry before it.
    EXPECT_EQ(cache.size(), 1u);
}

TEST(HashFileCached, MetadataErrorsAreReturnedAndNothingIsCached) {
    TempDir dir;
    HashCache cache;
    auto missing = hash_file_cached(dir / "missing", cache);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

    // The link points to itself, so following it can never reach a file and the metadata call
    // fails.
    std::filesystem::create_symlink("loop", dir / "loop");
    auto loop = hash_file_cached(dir / "loop", cache);
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().display(), "Too many levels of symbolic links (os error 40)");

    const auto old = dir.write("old", "x");
    // One day before the epoch. The file itself is readable, yet the call fails as a whole because
    // a key is made only from times at or after the epoch.
    set_mtime(old, -86400, 0);
    auto before_epoch = hash_file_cached(old, cache);
    ASSERT_FALSE(before_epoch.has_value());
    EXPECT_EQ(before_epoch.error().display(), "modification time is before the Unix epoch");
    EXPECT_EQ(cache.size(), 0u);
}

// Failures come in two kinds. If the metadata cannot be used, the call itself fails, as in the
// test above. If the metadata is fine but the content cannot be hashed, the call succeeds and the
// returned block carries the message in error.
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
    // This hasher fails each time it runs, so a count of 1 after two lookups shows that the second
    // answer was the stored failure.
    HashCache counted({}, HashCache::kDefaultCapacity, [&](support::HostFile&) {
        ++calls;
        return std::expected<FileHashes, std::string>(std::unexpected("Permission denied (os error 13)"));
    });
    const auto file = dir.write("f", "data");
    for (int i = 0; i < 2; ++i) {
        auto r = hash_file_cached(file, counted);
        ASSERT_THAT(r, IsOk());
        EXPECT_EQ(*r, failed_hashes("Permission denied (os error 13)"));
        // A failed block has zero size, zero entropy and empty digests, so error is what tells it
        // from the result for an empty file.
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
        // The key uses the path as given and not the link's target, so 1024 links to one file make
        // 1024 entries. An existing link is reused, which lets later steps ask for the same key
        // again.
        auto p = dir / numbered("l", n);
        if (!std::filesystem::exists(p)) std::filesystem::create_symlink("f", p);
        return p;
    };
    FakeClock clock;
    CountingHasher hasher;
    // No index is named here, and this cache then goes by path alone: each new link costs a hasher
    // call although all of them lead to the same file.
    HashCache cache(clock.fn(), HashCache::kDefaultCapacity, hasher.fn());

    // Three ages are set up: 500 entries at time 0, 523 at 1800 s, and the final insertion at 3600
    // s.
    for (int i = 0; i < 500; ++i) ASSERT_THAT(hash_file_cached(path_n(i), cache), IsOk());
    clock.now += 1800s;
    for (int i = 500; i < 1023; ++i) ASSERT_THAT(hash_file_cached(path_n(i), cache), IsOk());
    clock.now += 1800s;  // the first 500 are now exactly an hour old

    // A hit on a full cache of 1023 entries does not sweep.
    ASSERT_THAT(hash_file_cached(path_n(0), cache), IsOk());
    EXPECT_EQ(cache.size(), 1023u);

    // The 1024th distinct entry does.
    ASSERT_THAT(hash_file_cached(path_n(1023), cache), IsOk());
    // 1024 entries less the 500 that are an hour old leaves 524, the 523 young ones and the new
    // one. An age of exactly 3600 s therefore already counts as expired.
    EXPECT_EQ(cache.size(), 524u);
    // The swept ones are hashed again when next met, the young ones are not.
    const int calls = hasher.calls;
    // l600 went in at 1800 s and survived the sweep; l1 went in at time 0 and was removed, so only
    // l1 needs the hasher again.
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

    // One second short of the hour, so the sweep that comes with the 1024th entry in the loop
    // below finds nothing old enough to remove.
    clock.now += 3599s;
    dir.write("f", "BBBB");
    // Restoring the time makes the key equal to the first one, so "f" is inserted twice under one
    // key, at 0 s and at 3599 s.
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
    // "f", 1023 links and "last" make 1025. At 3600 s the sweep meets the record of the first
    // insertion of "f", an hour old, and must not remove the entry through it, because that entry
    // was renewed one second ago. Otherwise the size would be 1024 and the next lookup would hash
    // again.
    EXPECT_EQ(cache.size(), 1025u);
    const int calls = hasher.calls;
    EXPECT_EQ(hash_file_cached(file, cache)->md5, "BBBB");
    EXPECT_EQ(hasher.calls, calls);
}

TEST(HashFileCached, CapacityDropsTheOldestEntries) {
    TempDir dir;
    dir.write("f", "x");
    CountingHasher hasher;
    // With room for 4, inserting l0 to l5 pushes out l0 and then l1, leaving l2 to l5.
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
    // Costs the seventh hasher call, and the size stays at 4 because another old entry has to make
    // way.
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
    // Nanoseconds are cut down to whole milliseconds, not rounded: 5,999,999 gives 5. In the last
    // case seconds times 1000 does not fit in 64 bits, and the expected key is the 19 digits of
    // INT64_MAX followed by 999.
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
    // The file has 987,654,321 ns, and the part below a millisecond is dropped, leaving .987.
    EXPECT_EQ(support::format_rfc3339(*times->modified), "2021-10-01T09:20:00.987Z");

    // A time before the epoch is no error here: the call succeeds with modified unset, whereas
    // hash_file_cached fails for such a file.
    set_mtime(file, -1, 0);
    auto before_epoch = FileTimes::from_path(file);
    ASSERT_THAT(before_epoch, IsOk());
    EXPECT_FALSE(before_epoch->modified.has_value());

    auto missing = FileTimes::from_path(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

// The first case is -1 s plus 999,999,999 ns, a single nanosecond before the epoch, and must still
// be refused. The accepted range runs from 0 up to the end of second 253402300799; one second more
// is out.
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
        // from_stat works on the structure alone, so times that a real file system might not store
        // can be tried. The fields not set here are zero.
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
    // This file lies outside any TempDir, so the test must remove it itself. The process id in the
    // name keeps test runs going on at once apart.
    const auto file = shm / ("zorv-far-future-" + std::to_string(::getpid()));
    { std::ofstream(file) << "x"; }
    set_mtime(file, 884541340800, 0);  // year 30000
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // A file system may accept the call and store a different time, so the stored value is read
    // back before anything is built on it.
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
    // Removed before the first ASSERT that follows, so a failed check cannot leave the file
    // behind. Everything that needs the file has run by now.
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

    // Without a path the two fill functions differ: fill_hashes leaves the block as it was, while
    // fill_file_times resets the times to empty.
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

    // A failed hash call is turned into a block with the message in error, so the process still
    // has something to report. The modified time set beforehand must be cleared and not left over
    // from an earlier state.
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
    // Five seconds before the epoch: the hash block gets the error, while the time is simply
    // absent and is written as null.
    set_mtime(dir / "old", -5, 0);
    process::fill_hashes(old, cache);
    process::fill_file_times(old);
    EXPECT_EQ(old.hashes, failed_hashes("modification time is before the Unix epoch"));
    EXPECT_FALSE(old.times.modified.has_value());
    EXPECT_NE(old.write_json()->find("\"modified\":null"), std::string::npos);
}

}  // namespace

// ----------------------------------------------------- identity and hash_all

// The one-pass hasher, counting its calls and the most that ran at once;
// safe to call from several threads at once.
class SharedCountingHasher {
public:
    HashCache::HashFn fn() {
        return [this](support::HostFile& file) -> std::expected<FileHashes, std::string> {
            ++calls_;
            const int running = ++running_;
            // Raises most_ to running without losing a higher value from another thread. A failed
            // exchange reloads seen, and the loop ends once seen is no longer lower. With most_ at
            // 2 and running at 3, if another thread stores 4 first, seen becomes 4 and nothing is
            // written.
            for (int seen = most_; running > seen && !most_.compare_exchange_weak(seen, running);) {
            }
            auto hashed = multi_hasher::hash_host_file(file);
            // Counted down before the result is looked at, so a failed read also stops counting as
            // running.
            --running_;
            if (!hashed) return std::unexpected(hashed.error().display());
            return *hashed;
        };
    }
    int calls() const { return calls_; }
    int most_at_once() const { return most_; }

private:
    std::atomic<int> calls_{0};
    std::atomic<int> running_{0};
    std::atomic<int> most_{0};
};

// Fills the string from a linear generator whose 32-bit unsigned arithmetic wraps by definition,
// so equal size and seed give equal bytes. The top 8 bits are used because the low bits of such a
// generator repeat after short periods.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

TEST(HashCacheIdentity, OneFileUnderSeveralPathsIsReadOnce) {
    TempDir dir;
    std::filesystem::create_directories(dir / "usr/bin");
    const std::string bytes = "#!/bin/sh\necho tool\n";
    const auto tool = dir.write("usr/bin/tool", bytes);
    // Every other name exists before the first read: a new link changes the
    // file's change time.
    std::filesystem::create_directory_symlink("usr/bin", dir / "bin");
    std::filesystem::create_hard_link(tool, dir / "tool.hard");
    std::filesystem::create_symlink(tool, dir / "tool.sym");
    const auto copy = dir.write("tool.copy", bytes);
    // This read goes past the cache and so is missing from its counters.
    const auto expected = multi_hasher::hash_file(tool);
    ASSERT_THAT(expected, IsOk());

    HashCache cache;
    for (const auto& path : {tool, dir / "bin/tool", dir / "tool.hard", dir / "tool.sym"}) {
        EXPECT_THAT(cache.hash(path), IsOkAnd(testing::Eq(*expected))) << path;
    }
    // The hard link shares the inode, and both the "bin" directory link and the symbolic link
    // resolve to it. The first path costs the read and the other three are hits.
    EXPECT_EQ(cache.files_read(), 1u);
    EXPECT_EQ(cache.hits(), 3u);
    // size() counts paths, not files: four entries for a single file.
    EXPECT_EQ(cache.size(), 4u);

    // Same bytes in another file: read.
    EXPECT_THAT(cache.hash(copy), IsOkAnd(testing::Eq(*expected)));
    // The copy has an inode of its own. Equal content does not make it the same file, so it has to
    // be read.
    EXPECT_EQ(cache.files_read(), 2u);
}

TEST(HashCacheIdentity, ChangeTimeTellsAFileRewrittenInPlace) {
    TempDir dir;
    const auto file = dir.write("f", "AAAA");
    // Made before the first hash, because adding a hard link changes the change time and would
    // itself make the stored identity stale.
    std::filesystem::create_hard_link(file, dir / "g");
    set_mtime(file, 1633080000, 987000000);
    CountingHasher hasher;
    HashCache cache({}, HashCache::kDefaultCapacity, hasher.fn(), HashCache::Index::PathAndIdentity);
    ASSERT_EQ(cache.hash(file)->md5, "AAAA");

    // Same device, inode, size and modification time.
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "BBBB", 4), 4);
    ::close(fd);
    set_mtime(file, 1633080000, 987000000);
    // "g" has not been looked up before, so a stored answer could come only through the identity.
    // Inode, size and modification time all match the "AAAA" version, and the change time is what
    // rules it out.
    EXPECT_EQ(cache.hash(dir / "g")->md5, "BBBB");
    EXPECT_EQ(hasher.calls, 2);
    // The identity now names the new bytes.
    EXPECT_EQ(cache.hash(file)->md5, "BBBB");
    EXPECT_EQ(hasher.calls, 2);
}

TEST(HashCacheIdentity, DigestsBelongToTheFileOpenedWhenThePathChangesBeforeTheRead) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    dir.write("a/tool", "old bytes");
    dir.write("b/tool", "new bytes");
    std::filesystem::create_directory_symlink("a", dir / "current");
    int calls = 0;
    // The hasher receives a file that is already open, so changing the link in here puts the
    // change exactly between the open and the read. It happens on the first call only; later calls
    // just hash.
    auto repoint_then_hash = [&](support::HostFile& file) -> std::expected<FileHashes, std::string> {
        if (calls++ == 0) {
            // "current" now leads to b; the file already open is a/tool,
            // whose metadata stays untouched.
            std::filesystem::create_directory_symlink("b", dir / "current.new");
            std::filesystem::rename(dir / "current.new", dir / "current");
        }
        auto hashed = multi_hasher::hash_host_file(file);
        if (!hashed) return std::unexpected(hashed.error().display());
        return *hashed;
    };
    HashCache cache({}, HashCache::kDefaultCapacity, repoint_then_hash, HashCache::Index::PathAndIdentity);

    // The path leads to b/tool by the time the read starts, but the result must describe a/tool,
    // the file that was opened.
    EXPECT_THAT(cache.hash(dir / "current/tool"), IsOkAnd(testing::Field(&FileHashes::sha256,
                                                                          multi_hasher::sha256_hex("old bytes"))));
    // The digests were filed under the file they came from.
    EXPECT_THAT(cache.hash(dir / "a/tool"),
                IsOkAnd(testing::Field(&FileHashes::sha256, multi_hasher::sha256_hex("old bytes"))));
    // a/tool was not asked for by this path before, so the answer came through its identity,
    // without a second read.
    EXPECT_EQ(calls, 1);
    // The same path string now reaches another file. The digests stored under it belong to a/tool
    // and must not be returned, so b/tool is read.
    EXPECT_THAT(cache.hash(dir / "current/tool"),
                IsOkAnd(testing::Field(&FileHashes::sha256, multi_hasher::sha256_hex("new bytes"))));
    EXPECT_EQ(calls, 2);
}

TEST(HashCacheIdentity, IndexOutlivesTheSweepAndKeepsToTheCapacity) {
    TempDir dir;
    dir.write("f", "x");
    std::vector<std::filesystem::path> links;
    // Symbolic links, unlike hard links, do not touch the change time of "f", so its identity
    // stays the same however many are made.
    for (int i = 0; i < 1024; ++i) {
        links.push_back(dir / numbered("l", i));
        std::filesystem::create_symlink("f", links.back());
    }
    FakeClock clock;
    CountingHasher hasher;
    HashCache cache(clock.fn(), HashCache::kDefaultCapacity, hasher.fn(), HashCache::Index::PathAndIdentity);
    // The first link costs the one read; the other 1022 are answered through the identity, and
    // each still gets a path entry.
    for (int i = 0; i < 1023; ++i) ASSERT_THAT(cache.hash(links[i]), IsOk());
    clock.now += 3600s;
    ASSERT_THAT(cache.hash(links[1023]), IsOk());
    EXPECT_EQ(cache.size(), 1u);  // the path entries were swept
    // The path entry of l1 went with the sweep, so only the identity index can answer, and the
    // hasher count stays at 1.
    ASSERT_THAT(cache.hash(links[1]), IsOk());
    EXPECT_EQ(hasher.calls, 1);

    // Three files in a cache of two: the oldest identity goes.
    CountingHasher small_hasher;
    HashCache small({}, 2, small_hasher.fn(), HashCache::Index::PathAndIdentity);
    const auto a = dir.write("a", "a");
    // Reading c pushes out the identity of a, so the second a is read again: a, b, c, a makes four
    // calls.
    for (const auto& path : {a, dir.write("b", "b"), dir.write("c", "c"), a}) {
        EXPECT_THAT(small.hash(path), IsOk());
    }
    EXPECT_EQ(small_hasher.calls, 4);
}

TEST(HashCacheCounters, FilesBytesAndHitsMakeTheSummary) {
    TempDir dir;
    const auto a = dir.write("a", "hello");
    const auto b = dir.write("b", "abc");
    std::filesystem::create_symlink(a, dir / "to_a");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    HashCache cache;
    EXPECT_EQ(cache.summary_text(), "Hash cache: 0 files read (0 bytes), 0 hits");

    // The directory, like the FIFO the first time, is a first failure and adds to no counter.
    for (const auto& path : {a, a, dir / "to_a", b, dir / "missing", dir / "fifo", dir / "fifo", dir.path()}) {
        (void)cache.hash(path);
    }
    // Read: a and b. Hits: a again, a through the link, the FIFO's failure
    // the second time. Neither a missing file nor a first failure counts.
    EXPECT_EQ(cache.files_read(), 2u);
    // 5 bytes of "hello" plus 3 of "abc"; the repeated lookups of a add nothing.
    EXPECT_EQ(cache.bytes_read(), 8u);
    EXPECT_EQ(cache.hits(), 3u);
    EXPECT_EQ(cache.summary_text(), "Hash cache: 2 files read (8 bytes), 3 hits");
}

TEST(HashAll, GivesWhatHashingOneByOneGives) {
    TempDir dir;
    struct Case {
        std::filesystem::path path;
        std::optional<std::string> hash_error;  // the block's error
        std::optional<std::string> failure;     // the call's error
    };
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "sub");
    std::filesystem::create_symlink("loop", dir / "loop");
    // 3 MiB and 5 bytes, so the size is no whole number of MiB. Together with the files of 1 MiB
    // and one byte less, it tries lengths on and around a round size.
    const auto big = dir.write("big", pattern_bytes((3u << 20) + 5, 4));
    std::filesystem::create_hard_link(big, dir / "big.hard");
    const auto locked = dir.write("locked", "secret");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // Root can read the file even with no permission bits set, so the expected result depends on
    // who runs the test.
    const bool root = ::geteuid() == 0;
    // big is listed twice and once more through its hard link, so the batch contains duplicates of
    // both path and file. The last path gives the length 2 explicitly, because a string built from
    // the literal alone would end at its leading NUL.
    const std::vector<Case> cases = {
        {dir.write("empty", ""), std::nullopt, std::nullopt},
        {dir.write("one", "x"), std::nullopt, std::nullopt},
        {dir.write("below", pattern_bytes((1u << 20) - 1, 1)), std::nullopt, std::nullopt},
        {dir.write("exact", pattern_bytes(1u << 20, 2)), std::nullopt, std::nullopt},
        {big, std::nullopt, std::nullopt},
        {dir / "big.hard", std::nullopt, std::nullopt},
        {big, std::nullopt, std::nullopt},
        {locked, root ? std::nullopt : std::optional<std::string>("Permission denied (os error 13)"), std::nullopt},
        // Opens, then fails on the first read.
        {"/proc/self/mem", "Input/output error (os error 5)", std::nullopt},
        {dir / "fifo", "Not a regular file", std::nullopt},
        {dir / "sub", "Is a directory (os error 21)", std::nullopt},
        {dir / "missing", std::nullopt, "No such file or directory (os error 2)"},
        {dir / "loop", std::nullopt, "Too many levels of symbolic links (os error 40)"},
        {std::filesystem::path(big.native() + std::string("\0x", 2)), std::nullopt, "path contains a NUL byte"},
    };
    std::vector<std::filesystem::path> paths;
    for (const auto& c : cases) paths.push_back(c.path);

    HashCache together;
    const auto start = std::chrono::steady_clock::now();
    // Results are not taken from this call; they stay in the cache and are fetched below with
    // hash().
    together.hash_all(paths);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Noted before the lookups below, so that any read they cause would show up as a difference.
    const std::uint64_t read = together.files_read();

    HashCache one_by_one;
    std::uint64_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native());
        const auto expected = one_by_one.hash(c.path);
        const auto got = together.hash(c.path);
        if (c.failure) {
            EXPECT_THAT(got, IsErrWith(testing::Eq(*c.failure)));
            EXPECT_THAT(expected, IsErrWith(testing::Eq(*c.failure)));
            // Paths whose call fails are left out of answered, since a failed call is not a hit.
            continue;
        }
        ++answered;
        ASSERT_THAT(got, IsOk());
        ASSERT_THAT(expected, IsOk());
        EXPECT_EQ(*got, *expected);
        EXPECT_EQ(got->error, c.hash_error);
        if (!c.hash_error) {
            EXPECT_EQ(got->sha256, multi_hasher::sha256_hex(support::testing::slurp(c.path)));
        }
    }
    // Every answer came from what hash_all stored.
    EXPECT_EQ(together.files_read(), read);
    // 11 of the 14 cases are answered, and each is one hit. Equality also means that hash_all
    // counted no hits of its own, not even for the repeated big.
    EXPECT_EQ(together.hits(), answered);
    // Reading together must cost the same files and bytes as reading one at a time, so the
    // duplicates of big were not read twice.
    EXPECT_EQ(together.files_read(), one_by_one.files_read());
    EXPECT_EQ(together.bytes_read(), one_by_one.bytes_read());
}

TEST(HashAll, ReadsEachFileOnceOverDuplicatesLinksAndRounds) {
    TempDir dir;
    constexpr int kFiles = 300;  // more than one round of open files
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
        // Lengths run from 100 to 11,163 bytes, and since each differs, a result filed under the
        // wrong path would be noticed.
        contents.push_back(pattern_bytes(static_cast<std::size_t>(100 + i * 37), static_cast<unsigned>(i)));
        const auto file = dir.write(numbered("f", i), contents.back());
        const auto link = dir / numbered("s", i);
        std::filesystem::create_symlink(file, link);
        // File i sits at index 2i and its link at 2i + 1, which is why the check below finds the
        // content at i / 2.
        paths.push_back(file);
        paths.push_back(link);
    }
    // Every path again, last first.
    for (int i = 2 * kFiles - 1; i >= 0; --i) paths.push_back(paths[static_cast<std::size_t>(i)]);

    SharedCountingHasher hasher;
    // The identity index is asked for by name, because a cache that goes by path alone would hash
    // a file and its link separately.
    HashCache cache({}, HashCache::kDefaultCapacity, hasher.fn(), HashCache::Index::PathAndIdentity);
    cache.hash_all(paths);
    // 1200 paths, four for each file, must come down to 300 calls.
    EXPECT_EQ(hasher.calls(), kFiles);
    EXPECT_EQ(cache.files_read(), static_cast<std::uint64_t>(kFiles));
    // sysconf may return -1, which the clamp turns into 1. With 64 processors the limit is 8, with
    // 4 it is 4.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_LE(hasher.most_at_once(), std::clamp<long>(online, 1, 8));

    for (std::size_t i = 0; i < 2 * kFiles; ++i) {
        EXPECT_THAT(cache.hash(paths[i]), IsOkAnd(testing::Eq(multi_hasher::hash_reader(contents[i / 2])))) << i;
    }
    EXPECT_EQ(hasher.calls(), kFiles);

    // A second call finds everything held.
    cache.hash_all(paths);
    EXPECT_EQ(hasher.calls(), kFiles);
}
