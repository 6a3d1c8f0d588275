// A process whose executable the kernel marks " (deleted)": whatever file now
// has that name was planted or put there later, so its item is built without
// stat'ing or opening it (the fs trace sees every stat and open by name).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_types/survey/hash_cache.hpp"
#include "agent_types/survey/package_lookup.hpp"
#include "agent_types/survey/process.hpp"
#include "support/testing/fs_trace.hpp"
#include "support/testing/test_support.hpp"

namespace deleted_executable_testing {
namespace {

namespace fs = std::filesystem;
namespace items = agent_types::survey::process;
using agent_types::survey::failed_hashes;
using agent_types::survey::FileTimes;
using agent_types::survey::Package;
using agent_types::survey::PackageMatch;
using support::testing::FsTrace;
using support::testing::TempDir;

// Answers every path with one package and remembers what it was asked.
class AskedLookup final : public agent_types::survey::PackageLookup {
public:
    std::optional<PackageMatch> verify(const std::string& path, std::span<const std::string>) override {
        asked.push_back(path);
        return PackageMatch{Package{"coreutils", agent_types::survey::PackageManager::Deb}, true};
    }
    void prefetch(std::span<const std::string>) override {}
    std::vector<std::string> asked;
};

struct Built {
    items::SurveyProcess item;
    std::size_t stats = 0;
    std::size_t opens = 0;
    std::vector<std::string> asked;
};

// The file steps of a process item for `path` under the fixture root `tmp`,
// with the stats and opens of the file there.
Built build(const TempDir& tmp, const std::string& path) {
    const support::HostRoot root{.prefix = tmp.path()};
    agent_types::survey::HashCache cache;
    AskedLookup lookup;
    Built built;
    built.item = items::SurveyProcess::create();
    built.item.process.path = fs::path(path);
    built.item.package = Package{"earlier", agent_types::survey::PackageManager::Rpm};
    FsTrace trace;
    items::fill_hashes(built.item, cache, root);
    items::fill_file_times(built.item, root);
    built.item = items::fill_package(lookup, std::move(built.item));
    const fs::path on_disk = tmp.path() / fs::path(path).relative_path();
    built.stats = trace.stats_of(on_disk);
    built.opens = trace.opens_of(on_disk);
    built.asked = lookup.asked;
    return built;
}

TEST(DeletedExecutable, PlantedFileUnderTheDeletedNameIsNeverStatedOrOpened) {
    TempDir tmp;
    tmp.write("tmp/x (deleted)", "planted\n");
    const Built built = build(tmp, "/tmp/x (deleted)");
    EXPECT_EQ(built.stats, 0u);
    EXPECT_EQ(built.opens, 0u);
    EXPECT_EQ(built.item.hashes, failed_hashes("mapped file was deleted"));
    EXPECT_EQ(built.item.times, FileTimes{});
    EXPECT_THAT(built.asked, ::testing::IsEmpty());
    EXPECT_EQ(built.item.managed, false);
    // No lookup: the package the item had stays.
    EXPECT_EQ(built.item.package, (Package{"earlier", agent_types::survey::PackageManager::Rpm}));
}

TEST(DeletedExecutable, OnlyTheKernelsSuffixCounts) {
    // The same bytes under names without the suffix at the end are read as
    // usual, which also shows the trace sees these stats and opens.
    for (const std::string name : {"tmp/x", "tmp/x (deleted) 2", "tmp/x(deleted)"}) {
        SCOPED_TRACE(name);
        TempDir tmp;
        tmp.write(name, "planted\n");
        const Built built = build(tmp, "/" + name);
        EXPECT_GT(built.stats, 0u);
        EXPECT_GT(built.opens, 0u);
        EXPECT_EQ(built.item.hashes.error, std::nullopt);
        EXPECT_EQ(built.item.hashes.size, 8u);
        EXPECT_TRUE(built.item.times.modified.has_value());
        EXPECT_THAT(built.asked, ::testing::ElementsAre("/" + name));
        EXPECT_EQ(built.item.managed, true);
    }
}

}  // namespace
}  // namespace deleted_executable_testing
