// The item builders over real files in a temporary directory, with a fixed
// clock and a package lookup that records its calls. Golden lines show every
// kind built with and without `no_intense_io`; the file contents and their
// modification times are fixed, the temporary directory and the identifiers
// that hash it are replaced by placeholders (identifiers of paths outside it
// stay exact).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent_types/boot_time.hpp"
#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/driver.hpp"
#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/module.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using namespace agent_types::survey;
using support::UtcTime;
using support::testing::FixedNow;
using support::testing::IsOk;
using support::testing::TempDir;

// The fixture's clock stands at this time, so foundOn is the same in every run and can appear in
// the golden files.
const UtcTime kBuildNow = UtcTime::from_unix(1641232510, 250000000);  // 2022-01-03T17:55:10.250Z
const std::int64_t kFileMtime = 1633080000;                          // 2021-10-01T09:20:00Z

// Answers by path; remembers every call.
class RecordingLookup : public PackageLookup {
public:
    // The hashes are copied, since the span that verify receives need not outlive the call.
    struct Call {
        std::string path;
        std::vector<std::string> hashes;
    };

    std::optional<PackageMatch> verify(const std::string& path, std::span<const std::string> hashes) override {
        // Recorded before the answer is searched, so calls for unknown paths count as well; an
        // empty verified list proves that nothing was asked.
        verified.push_back({path, {hashes.begin(), hashes.end()}});
        auto answer = answers.find(path);
        if (answer == answers.end()) return std::nullopt;
        return answer->second;
    }
    // Adds one inner list per call, which lets a test check both the paths and the number of
    // calls.
    void prefetch(std::span<const std::string> paths) override { prefetched.emplace_back(paths.begin(), paths.end()); }

    std::map<std::string, PackageMatch> answers;
    std::vector<Call> verified;
    std::vector<std::vector<std::string>> prefetched;
};

// The true goes with the tests' expectation that managed is true for a path with such an answer.
PackageMatch deb_package(const std::string& name) { return PackageMatch{Package{name, PackageManager::Deb}, true}; }

// Writes a file and pins its modification time.
std::filesystem::path planted_file(const TempDir& dir, const std::string& name, std::string_view bytes) {
    auto path = dir.write(name, bytes);
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; only the modification time is pinned, to a whole
    // second.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(kFileMtime);
    times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    return path;
}

// Takes the builder by value and moves each record out until next() gives nothing. A builder that
// has already given records can be moved in; the result then holds the remaining ones.
template <class Builder>
auto drain(Builder builder) {
    std::vector<typename Builder::Record> out;
    while (auto record = builder.next()) out.push_back(std::move(*record));
    return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains `from` cannot
    // loop forever. An empty `from` must not be passed, as it matches everywhere.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The JSON lines of `records`, the temporary directory shown as "@DIR@", an
// event time equal to the boot time as "@BOOT@", and the identifiers of lines naming the directory as
// "@ID@".
template <class Record>
std::string normalised_lines(const std::vector<Record>& records, const TempDir& dir) {
    std::string out;
    for (const auto& record : records) {
        auto line = record.write_json();
        EXPECT_THAT(line, IsOk());
        // Without a value there is no line to read; the failure is already recorded above, and the
        // other records are still compared.
        if (!line) continue;
        std::string text = *line;
        // This must run before the directory is replaced below, since afterwards its path is no
        // longer in the text. Lines that do not name the directory keep their identifiers, which
        // are then compared exactly.
        if (text.find(dir.path().native()) != std::string::npos) {
            // Each key includes the opening quote of its value, so an identifier written as null
            // is not found and stays null.
            for (const std::string key : {"\"itemId\":\"", "\"instanceId\":\""}) {
                std::size_t at = text.find(key);
                // Assumes an identifier of exactly 40 characters; with another length the cut
                // would leave part of it or remove what follows.
                if (at != std::string::npos) text.replace(at + key.size(), 40, "@ID@");
            }
        }
        replace_all(text, dir.path().native(), "@DIR@");
        // The boot time depends on the host, so it cannot stand in a golden file. Any other event
        // time stays as written and is compared.
        replace_all(text, "\"eventTime\":\"" + support::format_rfc3339(agent_types::BOOT_TIME()) + "\"",
                    "\"eventTime\":\"@BOOT@\"");
        out += text;
        out += '\n';
    }
    return out;
}

void expect_golden_lines(const std::string& lines, const std::string& name) {
    EXPECT_EQ(lines, support::testing::slurp(std::filesystem::path(ZORV_TEST_DATA_DIR) / name)) << name;
}

// The lines built with and without `no_intense_io` against their golden files.
template <class Build>
void expect_goldens(const TempDir& dir, const std::string& kind, Build build) {
    // `build` is called once per mode because draining uses the builder up. The light run comes
    // second, with the same cache and lookup the full run has already used.
    expect_golden_lines(normalised_lines(drain(build(false)), dir), "builders." + kind + ".jsonl");
    expect_golden_lines(normalised_lines(drain(build(true)), dir), "builders." + kind + ".no_intense_io.jsonl");
}

// googletest creates a new fixture for each test, so the directory, cache and recorded calls start
// empty. `now` is declared first and so destroyed last, which keeps the clock fixed while the
// other members exist.
class Builders : public testing::Test {
protected:
    FixedNow now{kBuildNow};
    TempDir dir;
    HashCache cache;
    RecordingLookup lookup;
};

// Two files a test may plant, one path that does not exist and one entry without a path, which
// gives no record. Tests must plant the files themselves; an unplanted one is simply missing.
std::vector<driver::DriverEntry> driver_entries(const TempDir& dir) {
    auto entry = [](std::optional<std::filesystem::path> path) {
        auto e = driver::new_driver_record();
        e.path = std::move(path);
        return e;
    };
    return {entry(dir / "ext4.ko"), entry("/nonexistent-zorv/kernel/xfs.ko"), entry(std::nullopt),
            entry(dir / "vfat.ko")};
}

TEST_F(Builders, DriverLines) {
    planted_file(dir, "ext4.ko", "ext4 module\n");
    planted_file(dir, "vfat.ko", "vfat module\n");
    // Only ext4.ko has an answer, so the golden file covers a driver with a package next to
    // drivers without one.
    lookup.answers[(dir / "ext4.ko").native()] = deb_package("linux-image-6.1.0-13-amd64");

    expect_goldens(dir, "driver",
                   [&](bool light) { return driver::build_drivers(driver_entries(dir), light, cache, &lookup); });
}

// In light mode the name and times of the entry are filled in, but identifiers, hashes, file times
// and package stay at their defaults, although the file exists and the lookup has an answer for
// it.
TEST_F(Builders, DriverWithoutIntenseIoHasOnlyItsEntryFields) {
    planted_file(dir, "ext4.ko", "ext4 module\n");
    lookup.answers[(dir / "ext4.ko").native()] = deb_package("linux-image-6.1.0-13-amd64");
    auto drivers = drain(driver::build_drivers(driver_entries(dir), true, cache, &lookup));
    ASSERT_EQ(drivers.size(), 3u);  // the entry without a path is dropped
    const auto& d = drivers.front();
    EXPECT_EQ(d.entry.name, "ext4.ko");
    EXPECT_EQ(d.entry.foundOn, kBuildNow);
    // A driver's event time is the boot time, not the time it was found.
    EXPECT_EQ(d.entry.eventTime, agent_types::BOOT_TIME());
    EXPECT_EQ(d.itemId, std::nullopt);
    EXPECT_EQ(d.instanceId, std::nullopt);
    EXPECT_EQ(d.hashes, FileHashes{});
    EXPECT_EQ(d.times, FileTimes{});
    EXPECT_EQ(d.package, std::nullopt);
    EXPECT_EQ(d.managed, std::nullopt);
    EXPECT_TRUE(lookup.verified.empty());
    EXPECT_TRUE(lookup.prefetched.empty());
    // An empty cache shows that no file was hashed, not even with the result thrown away.
    EXPECT_EQ(cache.size(), 0u);
}

// The same library in processes 100 and 200, a mapping marked as deleted, and an entry without a
// path. The first two differ in pid alone, which the identifier test relies on.
std::vector<module::ModuleEntry> module_entries(const TempDir& dir) {
    auto entry = [](std::optional<std::filesystem::path> path, std::uint32_t pid) {
        auto e = new_record_with_time();
        e.path = std::move(path);
        e.pid = pid;
        return e;
    };
    return {entry(dir / "libzorv.so.1", 100), entry(dir / "libzorv.so.1", 200),
            entry("/nonexistent-zorv/libgone.so.2 (deleted)", 300), entry(std::nullopt, 400)};
}

TEST_F(Builders, ModuleLines) {
    // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
    // the E of ELF would become part of it.
    planted_file(dir, "libzorv.so.1", "\x7f" "ELF shared object\n");
    lookup.answers[(dir / "libzorv.so.1").native()] = deb_package("libzorv1");

    expect_goldens(dir, "module",
                   [&](bool light) { return module::build_modules(module_entries(dir), light, cache, &lookup); });
}

TEST_F(Builders, SameModuleInTwoProcessesSharesItsItemId) {
    planted_file(dir, "libzorv.so.1", "shared\n");
    auto modules = drain(module::build_modules(module_entries(dir), false, cache, nullptr));
    ASSERT_EQ(modules.size(), 4u);  // never skipped, not even without a path
    // The two entries differ only in pid, so the item identifier must leave the pid out and the
    // instance identifier must depend on it.
    EXPECT_EQ(modules[0].itemId, modules[1].itemId);
    EXPECT_NE(modules[0].instanceId, modules[1].instanceId);
    EXPECT_FALSE(modules[3].entry.path.has_value());
    // Even without a path the item identifier is computed, unlike in light mode for drivers, where
    // it stays absent.
    EXPECT_TRUE(modules[3].itemId.has_value());
    // Hashed once for both sightings.
    EXPECT_EQ(cache.size(), 1u);
}

// Covers a file named pwsh with an -enc argument, an empty parameter text next to an absent one,
// and a blank path, which gives no record even though it has parameters.
std::vector<autostart::AutostartEntry> autostart_entries(const TempDir& dir) {
    auto entry = [](std::optional<std::filesystem::path> path, std::optional<std::string> params) {
        auto e = autostart::new_autostart_record();
        e.place = "/var/spool/cron/crontabs/root";
        e.kind = "Crontab";
        e.path = std::move(path);
        e.params = std::move(params);
        return e;
    };
    return {entry(dir / "pwsh", "-NoProfile -enc RwBlAHQALQBQAHIAbwBjAGUAcwBzAA"),
            entry(dir / "backup", ""),
            entry(" \t", "--all"),
            entry("/nonexistent-zorv/bin/sync", std::nullopt)};
}

TEST_F(Builders, AutostartLines) {
    planted_file(dir, "pwsh", "#!/bin/sh\n");
    planted_file(dir, "backup", "#!/bin/sh\nexit 0\n");
    // Of the two planted files only backup has an answer, so the pwsh line shows a file that no
    // package claims.
    lookup.answers[(dir / "backup").native()] = deb_package("zorv-backup");

    expect_goldens(dir, "autostart", [&](bool light) {
        return autostart::build_autostarts(autostart_entries(dir), light, cache, &lookup);
    });
}

// The first two entries have the same parameters and differ in file and name, notpwsh against
// pwsh.exe, so the golden lines show what the name changes. The third has parameters but no path.
std::vector<artifact::ArtifactEntry> artifact_entries(const TempDir& dir) {
    auto entry = [](std::optional<std::filesystem::path> path, std::optional<std::string> params) {
        artifact::ArtifactEntry e;
        // Set by hand because the entry is built directly; it reads the fixture's fixed clock, so
        // this helper needs a live FixedNow to give golden lines.
        e.foundOn = UtcTime::now();
        e.kind = "BashHistory";
        e.executedOn = UtcTime::from_unix(1633000000, 0);
        e.path = std::move(path);
        e.params = std::move(params);
        return e;
    };
    return {entry(dir / "notpwsh", "-enc bHMgLWxh"), entry(dir / "pwsh.exe", "-enc bHMgLWxh"),
            entry(std::nullopt, "-x")};
}

// No answers are planted, so the full run covers artifacts that the lookup does not know.
TEST_F(Builders, ArtifactLines) {
    planted_file(dir, "notpwsh", "not a shell\n");
    planted_file(dir, "pwsh.exe", "MZ\n");

    expect_goldens(dir, "artifact",
                   [&](bool light) { return artifact::build_artifacts(artifact_entries(dir), light, cache, &lookup); });
}

// managed has three states: true for a matching answer, false when the lookup has none, and absent
// when there is no lookup to ask.
TEST_F(Builders, LookupGetsTheThreeDigestsAndItsAnswerDecidesManaged) {
    const auto owned = planted_file(dir, "owned.ko", "a");
    const auto foreign = planted_file(dir, "foreign.ko", "b");
    lookup.answers[owned.native()] = deb_package("zorv-owned");
    std::vector<driver::DriverEntry> entries(2, driver::new_driver_record());
    entries[0].path = owned;
    entries[1].path = foreign;

    auto drivers = drain(driver::build_drivers(entries, false, cache, &lookup));
    ASSERT_EQ(drivers.size(), 2u);
    EXPECT_EQ(drivers[0].managed, true);
    EXPECT_EQ(drivers[0].package, (Package{"zorv-owned", PackageManager::Deb}));
    // The lookup was asked about this file and had no answer, which counts as not managed rather
    // than unknown.
    EXPECT_EQ(drivers[1].managed, false);
    EXPECT_EQ(drivers[1].package, std::nullopt);
    ASSERT_EQ(lookup.verified.size(), 2u);
    EXPECT_EQ(lookup.verified[0].path, owned.native());
    // The digests of the one byte "a" in the order MD5, SHA-1, SHA-256. A lookup may depend on
    // this order, so the test pins it.
    EXPECT_EQ(lookup.verified[0].hashes,
              (std::vector<std::string>{"0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8",
                                        "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"}));

    // Without a lookup both stay unset.
    auto unchecked = drain(driver::build_drivers(entries, false, cache, nullptr));
    ASSERT_EQ(unchecked.size(), 2u);
    EXPECT_EQ(unchecked[0].managed, std::nullopt);
    EXPECT_EQ(unchecked[0].package, std::nullopt);
    // Hashing does not depend on the lookup: the digest is present even when nobody checks it.
    EXPECT_EQ(unchecked[0].hashes.md5, "0cc175b9c0f1b6a831c399e269772661");
}

TEST_F(Builders, FileThatCannotBeHashedIsUnmanagedWithoutALookup) {
    std::vector<module::ModuleEntry> entries(1, new_record_with_time());
    entries[0].path = dir / "missing.so";
    // A trap: if the builder asked the lookup in spite of the failed hash, the record would come
    // out as managed with this package.
    lookup.answers[entries[0].path->native()] = deb_package("would-be-wrong");
    auto modules = drain(module::build_modules(entries, false, cache, &lookup));
    ASSERT_EQ(modules.size(), 1u);
    // The system's error text becomes part of the record, number included; 2 is ENOENT.
    EXPECT_EQ(modules[0].hashes.error, "No such file or directory (os error 2)");
    EXPECT_EQ(modules[0].times, FileTimes{});
    // False and not absent: a lookup was given, but a file without digests cannot be matched to a
    // package.
    EXPECT_EQ(modules[0].managed, false);
    EXPECT_EQ(modules[0].package, std::nullopt);
    EXPECT_TRUE(lookup.verified.empty());
}

// A path with a NUL names, to the system, only the part before it: that file
// is never read, stat'ed or looked up.
TEST_F(Builders, PathWithANulByteIsNeverOpened) {
    const auto real = planted_file(dir, "real.ko", "the file before the NUL\n");
    // The answer belongs to the path before the NUL, so a lookup by the shortened name would show
    // up as a package.
    lookup.answers[real.native()] = deb_package("wrong-answer");
    // The length 3 is needed: built from the literal alone, the string would end at its first
    // byte, the NUL, and the path would equal the real one.
    const std::filesystem::path tricked(real.native() + std::string("\0.x", 3));

    std::vector<driver::DriverEntry> drivers(1, driver::new_driver_record());
    drivers[0].path = tricked;
    std::vector<module::ModuleEntry> modules(1, new_record_with_time());
    modules[0].path = tricked;
    std::vector<autostart::AutostartEntry> autostarts(1, autostart::new_autostart_record());
    autostarts[0].path = tricked;
    std::vector<artifact::ArtifactEntry> artifacts(1);
    artifacts[0].path = tricked;

    // A generic lambda, since the four builders give different record types that share these
    // members. A failed ASSERT leaves just the lambda, so the other kinds are still checked.
    auto check = [&](const auto& records) {
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records.front();
        EXPECT_EQ(r.hashes.error, "path contains a NUL byte");
        EXPECT_EQ(r.hashes.md5, "");
        // The real file is not empty, so a size of 0 shows that its content was not read.
        EXPECT_EQ(r.hashes.size, 0u);
        EXPECT_EQ(r.times, FileTimes{});
        EXPECT_EQ(r.managed, false);
        EXPECT_EQ(r.package, std::nullopt);
    };
    check(drain(driver::build_drivers(drivers, false, cache, &lookup)));
    check(drain(module::build_modules(modules, false, cache, &lookup)));
    check(drain(autostart::build_autostarts(autostarts, false, cache, &lookup)));
    check(drain(artifact::build_artifacts(artifacts, false, cache, &lookup)));
    EXPECT_TRUE(lookup.verified.empty());
    EXPECT_TRUE(lookup.prefetched.empty());
    // The refusal comes before the cache, so not even the failure is stored there.
    EXPECT_EQ(cache.size(), 0u);
}

// The kernel marks a mapping whose file was removed; a file planted under the
// marked name is not the library that was mapped.
TEST_F(Builders, DeletedMappingIsNeverOpenedEvenWhenSuchAFileExists) {
    // The file really exists under the marked name, so a builder that opened it would succeed; the
    // expected error can come only from recognising the marker.
    const auto planted = planted_file(dir, "libzorv.so (deleted)", "planted\n");
    lookup.answers[planted.native()] = deb_package("wrong-answer");
    std::vector<module::ModuleEntry> entries(1, new_record_with_time());
    entries[0].path = planted;
    entries[0].pid = 77;

    auto modules = drain(module::build_modules(entries, false, cache, &lookup));
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].hashes, failed_hashes("mapped file was deleted"));
    EXPECT_EQ(modules[0].times, FileTimes{});
    EXPECT_EQ(modules[0].managed, false);
    EXPECT_EQ(modules[0].package, std::nullopt);
    // The name keeps the marker, so the record still shows what the mapping looked like.
    EXPECT_EQ(modules[0].entry.name, "libzorv.so (deleted)");
    EXPECT_TRUE(modules[0].itemId.has_value());
    EXPECT_TRUE(lookup.verified.empty());
    EXPECT_TRUE(lookup.prefetched.empty());
    EXPECT_EQ(cache.size(), 0u);

    // Other kinds have no such marker: the same name is an ordinary file.
    std::vector<driver::DriverEntry> drivers(1, driver::new_driver_record());
    drivers[0].path = planted;
    auto built = drain(driver::build_drivers(drivers, false, cache, &lookup));
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].hashes.error, std::nullopt);
    // The answer planted above for this path now applies, because a driver with this name is
    // hashed and looked up as usual.
    EXPECT_EQ(built[0].managed, true);
}

TEST_F(Builders, PrefetchGetsTheLookupPathsOnceOnTheFirstNext) {
    const auto a = planted_file(dir, "liba.so", "a");
    const auto b = planted_file(dir, "libb.so", "b");
    auto entry = [](std::optional<std::filesystem::path> path) {
        auto e = new_record_with_time();
        e.path = std::move(path);
        return e;
    };
    // Of these six entries two paths are left to prefetch: the entry without a path, the one with
    // a NUL and the deleted mapping are passed over, and the second `a` is a duplicate.
    std::vector<module::ModuleEntry> entries{
        entry(a),
        entry(std::nullopt),
        entry(std::filesystem::path(a.native() + std::string("\0b", 2))),
        entry(dir / "libc.so (deleted)"),
        entry(a),
        entry(b),
    };
    auto builder = module::build_modules(entries, false, cache, &lookup);
    // Creating the builder must not call the lookup; the work starts with the first next().
    EXPECT_TRUE(lookup.prefetched.empty());
    ASSERT_TRUE(builder.next().has_value());
    // One call with both paths, in the order they first appear in the entries.
    EXPECT_EQ(lookup.prefetched, (std::vector<std::vector<std::string>>{{a.native(), b.native()}}));
    while (builder.next()) {
    }
    // Draining the rest adds no further call, so the prefetch happens once per builder.
    EXPECT_EQ(lookup.prefetched.size(), 1u);

    // Drivers without a path and blank autostarts are dropped: not prefetched.
    lookup.prefetched.clear();
    // The first path is blank and the second is left as the new record has it; only the third,
    // `b`, is expected in the prefetch.
    std::vector<autostart::AutostartEntry> autostarts(3, autostart::new_autostart_record());
    autostarts[0].path = "  ";
    autostarts[2].path = b;
    auto starts = autostart::build_autostarts(autostarts, false, cache, &lookup);
    (void)starts.next();
    EXPECT_EQ(lookup.prefetched, (std::vector<std::vector<std::string>>{{b.native()}}));

    // Nothing to prefetch: no call.
    lookup.prefetched.clear();
    std::vector<driver::DriverEntry> pathless(2, driver::new_driver_record());
    // Both entries are dropped, so the first next() already gives nothing, and the lookup must not
    // be called with an empty list.
    EXPECT_FALSE(driver::build_drivers(pathless, false, cache, &lookup).next().has_value());
    EXPECT_TRUE(lookup.prefetched.empty());
}

TEST_F(Builders, FilesAreHashedTogetherBeforeTheFirstRecordAndReadOnce) {
    const auto a = planted_file(dir, "liba.so", "a");
    const auto b = planted_file(dir, "libb.so", "bb");
    // A second path to the same file. It must get the digests of `a` without another read, which
    // the counts below check.
    std::filesystem::create_symlink(a, dir / "liba.so.1");
    planted_file(dir, "libc.so (deleted)", "planted\n");
    auto entry = [](std::filesystem::path path) {
        auto e = new_record_with_time();
        e.path = std::move(path);
        return e;
    };
    const std::vector<module::ModuleEntry> entries{
        entry(a),
        entry(dir / "liba.so.1"),
        entry(dir / "libc.so (deleted)"),
        entry(std::filesystem::path(b.native() + std::string("\0x", 2))),
        entry(b),
        entry(a),
    };
    auto builder = module::build_modules(entries, false, cache, &lookup);
    // Nothing is read while the builder is created; the first next() hashes the files of all
    // entries, not just its own.
    EXPECT_EQ(cache.files_read(), 0u);
    ASSERT_TRUE(builder.next().has_value());
    // Six entries lead to two reads: `a` serves its two entries and the symlink, and `b` is the
    // other file. The planted deleted file is not among them.
    EXPECT_EQ(cache.files_read(), 2u);
    // One byte from `a` and two from `b`.
    EXPECT_EQ(cache.bytes_read(), 3u);
    const auto modules = drain(std::move(builder));
    // The first record is already taken, so modules[i] belongs to entries[i + 1]: 0 is the
    // symlink, 2 the path with a NUL and 3 is `b`.
    ASSERT_EQ(modules.size(), 5u);
    EXPECT_EQ(modules[0].hashes, multi_hasher::hash_reader(std::string_view("a")));
    EXPECT_EQ(modules[2].hashes, failed_hashes("path contains a NUL byte"));
    EXPECT_EQ(modules[3].hashes, multi_hasher::hash_reader(std::string_view("bb")));
    // The records found every digest in the cache: the refused paths were
    // never opened and nothing was read twice.
    EXPECT_EQ(cache.files_read(), 2u);
    // The four entries with a usable path, `a`, the symlink, `b` and `a` again, each hit once; the
    // two refused ones do not ask the cache.
    EXPECT_EQ(cache.hits(), 4u);

    // Without intense I/O nothing is hashed ahead either.
    HashCache light;
    (void)drain(module::build_modules(entries, true, light, &lookup));
    EXPECT_EQ(light.files_read(), 0u);
}

// Covers modules, autostarts and artifacts; drivers have their own light mode test above. The
// planted files and the answer make sure there would be something to read and ask about.
TEST_F(Builders, NoIntenseIoNeverAsksTheLookup) {
    planted_file(dir, "libzorv.so.1", "x");
    planted_file(dir, "pwsh", "x");
    lookup.answers[(dir / "libzorv.so.1").native()] = deb_package("libzorv1");
    (void)drain(module::build_modules(module_entries(dir), true, cache, &lookup));
    (void)drain(autostart::build_autostarts(autostart_entries(dir), true, cache, &lookup));
    (void)drain(artifact::build_artifacts(artifact_entries(dir), true, cache, &lookup));
    EXPECT_TRUE(lookup.verified.empty());
    EXPECT_TRUE(lookup.prefetched.empty());
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Builders, BlankAutostartPathsGiveNoRecord) {
    struct Case {
        std::optional<std::filesystem::path> path;
        bool kept;
    };
    // A path is dropped only when it consists entirely of white space, Unicode spaces included.
    // Blanks around a real path do not matter: " /bin/true " is kept. A byte that is not UTF-8
    // counts as visible.
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {" ", false},
        {"\t\r\n \v\f", false},
        {"\xc2\xa0\xe3\x80\x80", false},  // no-break space, ideographic space
        {"\xff", true},                   // U+FFFD is not white space
        {" /bin/true ", true},
        {"true", true},
    };
    for (const auto& c : cases) {
        std::vector<autostart::AutostartEntry> entries(1, autostart::new_autostart_record());
        entries[0].path = c.path;
        // Parameters are set in each case to show that they do not save an entry with a blank
        // path.
        entries[0].params = "--x";
        // Light mode, so the kept paths are neither opened nor hashed and the result depends on
        // the path text alone.
        auto built = drain(autostart::build_autostarts(entries, true, cache, nullptr));
        EXPECT_EQ(built.size(), c.kept ? 1u : 0u) << (c.path ? c.path->native() : "<absent>");
    }
}

TEST_F(Builders, RecordsComeOutInEntryOrderAndTheListIsConsumed) {
    // The names are deliberately out of alphabetical order, so sorting inside the builder would
    // fail the test. Light mode means the files need not exist.
    std::vector<driver::DriverEntry> entries(3, driver::new_driver_record());
    entries[0].path = "/nonexistent-zorv/c.ko";
    entries[1].path = "/nonexistent-zorv/a.ko";
    entries[2].path = "/nonexistent-zorv/b.ko";
    auto builder = driver::build_drivers(entries, true, cache, nullptr);
    EXPECT_EQ(builder.next()->entry.name, "c.ko");
    EXPECT_EQ(builder.next()->entry.name, "a.ko");
    EXPECT_EQ(builder.next()->entry.name, "b.ko");
    EXPECT_FALSE(builder.next().has_value());
    // Asking again after the end is allowed and still gives nothing.
    EXPECT_FALSE(builder.next().has_value());
}

}  // namespace
