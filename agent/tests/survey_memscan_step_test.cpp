// The Memory Scans step over fixture /proc/<pid>/maps and sparse mem files:
// findings stored in `memscan_temp`, the bound across the survey, failures
// of one process or one finding; and the item build of a finding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/survey/memscan_step.hpp"
#include "agent/survey/steps.hpp"
#include "agent_types/survey/ids.hpp"
#include "db_test_util.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "platforms/linux/tests/proc_fixture.hpp"
#include "support/base64.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::survey {
namespace {

namespace fs = std::filesystem;
namespace ids = agent_types::survey::ids;
using agent_types::survey::process::SurveyProcess;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::ElementsAre;

// Above any pid the kernel hands out, so never the test's own.
constexpr std::uint32_t kMemscanFirstPid = 4'200'001;
// Two 4 KiB pages, 8192 bytes. The byte totals in the bound test are multiples of it: 64 findings
// give 64 * 8192 = 524288.
constexpr std::uint64_t kMemscanRegion = 0x2000;

// Region bytes: the ELF magic, then a pattern told apart by `seed`.
std::string memscan_elf_region(std::uint32_t seed) {
    std::string bytes(kMemscanRegion, '\0');
    // The modulus 251 keeps values within a byte, and neighbouring seeds give different bytes at
    // the same offset, so regions with nearby seeds have different digests.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 251);
    // The literal is split after `\x7f` because E is a hex digit and would otherwise be read as
    // part of the escape. The explicit length 4 covers 0x7f, E, L and F.
    bytes.replace(0, 4, std::string("\x7f" "ELF", 4));
    return bytes;
}

// Picks messages by exact level and exact target and keeps them in logging order, so callers can
// compare the result with ElementsAre.
std::vector<std::string> memscan_lines(const CaptureLog& log, Level level, std::string_view target) {
    std::vector<std::string> lines;
    for (const auto& r : log.records()) {
        if (r.level == level && r.target == target) lines.push_back(r.message);
    }
    return lines;
}

// `handle` and `path` come from the store fixture. The step writes through `handle`, while the
// tests look at the tables through `raw`, opened from `path`. SetUp must create the temp tables
// first, as the step writes into `memscan_temp`.
class MemscanStep : public dbtest::StoreFixture {
protected:
    void SetUp() override { ASSERT_THAT(agent_types::db::client::create_temp_tables(handle), IsOk()); }

    // A surveyed process; with `regions` > 0 its maps list that many
    // executable anonymous regions, each starting with an ELF image, and
    // with `regions` < 0 it has no /proc entry.
    void add_scanned(std::uint32_t pid, int regions, const std::string& path = "/usr/bin/victim") {
        SurveyProcess process;
        process.process.pid = pid;
        process.process.path = fs::path(path);
        process.process.owner = "alice";
        // Second 1'650'000'000 is 2022-04-15 05:20:00 UTC. The extra half second shows that the
        // stored start time keeps its fraction, as ".500".
        process.process.started = support::UtcTime::from_unix(1'650'000'000, 500'000'000);
        process.hashes.sha1 = std::string(40, 'c');
        context.survey.processes.push_back(std::move(process));
        // The process is already in the survey list here, so a negative count gives one that is
        // surveyed but cannot be read under /proc.
        if (regions < 0) return;
        std::string maps;
        std::map<std::uint64_t, std::string> chunks;
        for (int i = 0; i < regions; ++i) {
            // Starts are 0x4000 apart while a region is 0x2000 long, so an unmapped gap follows
            // each one: region 0 is 100000-102000 and region 1 is 104000-106000. Adjacent regions
            // would leave no such border between them.
            const std::uint64_t start = 0x100000 + static_cast<std::uint64_t>(i) * 0x4000;
            maps += fmt::format("{:x}-{:x} rwxp 00000000 00:00 0\n", start, start + kMemscanRegion);
            // The seed is pid + i, so region 1 of pid p has the same bytes as region 0 of pid p +
            // 1. Tests that compare digests have to choose pids with this in mind.
            chunks.emplace(start, memscan_elf_region(pid + static_cast<std::uint32_t>(i)));
        }
        proc_testing::add_proc(host, std::to_string(pid), proc_testing::FakeProc{.maps = maps});
        proc_testing::write_sparse_mem(host, std::to_string(pid), chunks);
    }

    TempDir host;
    dbtest::Raw raw{path};
    // Declared after `host`, because members are initialised in declaration order and the root
    // prefix is taken from `host.path()`.
    SurveyContext context{config::AgentConfig{}, handle, std::nullopt, support::HostRoot{.prefix = host.path()}};
};

TEST_F(MemscanStep, FindingsAreStoredWithTheirProcessFields) {
    add_scanned(kMemscanFirstPid, 2);
    add_scanned(kMemscanFirstPid + 1, -1);
    // Two above the first pid, so its seed differs from both seeds of the first process (pid and
    // pid + 1) and the three digests are distinct.
    add_scanned(kMemscanFirstPid + 2, 1, "/opt/other");
    CaptureLog log;

    collect_memscans(context);

    const std::string first = multi_hasher::sha256_hex(memscan_elf_region(kMemscanFirstPid));
    // Second region of the first process, seeded pid + 1. The process that really has that pid has
    // no /proc entry and adds no row.
    const std::string second = multi_hasher::sha256_hex(memscan_elf_region(kMemscanFirstPid + 1));
    const std::string third = multi_hasher::sha256_hex(memscan_elf_region(kMemscanFirstPid + 2));
    // Ordering by rowid checks insertion order: process by process in survey order, and by rising
    // address inside one process.
    EXPECT_THAT(raw.rows("select pid, sha256, starttime from memscan_temp order by rowid"),
                ElementsAre(fmt::format("{}|{}|2022-04-15 05:20:00.500+00:00", kMemscanFirstPid, first),
                            fmt::format("{}|{}|2022-04-15 05:20:00.500+00:00", kMemscanFirstPid, second),
                            fmt::format("{}|{}|2022-04-15 05:20:00.500+00:00", kMemscanFirstPid + 2, third)));
    // The row's JSON carries the full item, so the fields copied from the process and the computed
    // ids are checked there and not through columns.
    const auto data = nlohmann::json::parse(raw.one("select data from memscan_temp order by rowid limit 1"));
    const std::string sha1 = multi_hasher::hash_reader(memscan_elf_region(kMemscanFirstPid)).sha1;
    EXPECT_EQ(data["sha1"], sha1);
    // The item id depends on the region's digest and its protection, here the "rwxp" of the maps
    // line.
    EXPECT_EQ(data["itemId"], ids::memscan_item_id(sha1, "rwxp"));
    EXPECT_EQ(data["path"], "/usr/bin/victim");
    EXPECT_EQ(data["name"], "victim");
    EXPECT_EQ(data["owner"], "alice");
    EXPECT_EQ(data["processSha1"], std::string(40, 'c'));
    EXPECT_EQ(data["processId"], ids::process_id(std::string(40, 'c'), "/usr/bin/victim"));
    EXPECT_EQ(data["eventTime"], data["started"]);
    // Backs up the comparison above, which two null values would also pass.
    EXPECT_FALSE(data["started"].is_null());

    // The unreadable process costs one Debug line and no Error, and the process after it was still
    // scanned, as the third row shows.
    const auto unable = memscan_lines(log, Level::Debug, "linux_survey");
    ASSERT_EQ(unable.size(), 1u);
    EXPECT_TRUE(unable[0].starts_with(fmt::format("Unable to memscan {}: ", kMemscanFirstPid + 1))) << unable[0];
    EXPECT_TRUE(memscan_lines(log, Level::Error, "agent::survey").empty());
}

TEST_F(MemscanStep, TheSurveyStopsAtItsBoundAndScansNoFurtherProcess) {
    // Two processes with 40 regions each offer 80 findings, so the default bound of 64 is reached
    // inside the second one, after 40 + 24. This shows that the count runs across processes and
    // does not start again for each.
    add_scanned(kMemscanFirstPid, 40);
    add_scanned(kMemscanFirstPid + 1, 40);
    add_scanned(kMemscanFirstPid + 2, -1);  // logged if it were scanned
    struct Case {
        MemscanBounds bounds;
        std::string rows;
        std::string warning;
    };
    // In the second case the byte limit is 5 * 8192 / 2 = 20480. Two regions take 16384 and fit; a
    // third would make 24576, so it is left out whole and not cut short. In the third case the
    // byte limit is far out of reach and the count of 3 decides.
    const std::vector<Case> cases = {
        {{}, "64", "Memory scans stopped after 64 findings and 524288 bytes"},
        {{.findings = 64, .bytes = 5 * kMemscanRegion / 2}, "2", "Memory scans stopped after 2 findings and 16384 bytes"},
        {{.findings = 3, .bytes = 1ULL << 40}, "3", "Memory scans stopped after 3 findings and 24576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // The cases share one store and one context, so rows of the previous case must go before
        // counting. `exec` gives an empty string when the statement succeeds.
        ASSERT_EQ(raw.exec("DELETE FROM memscan_temp"), "");
        CaptureLog log;

        collect_memscans(context, c.bounds);

        EXPECT_EQ(raw.one("select count(*) from memscan_temp"), c.rows);
        EXPECT_THAT(memscan_lines(log, Level::Warn, "agent::survey"), ElementsAre(c.warning));
        // The last process would leave an "Unable to memscan" line here, so an empty list shows
        // the step did not go on to it.
        EXPECT_TRUE(memscan_lines(log, Level::Debug, "linux_survey").empty());
    }
}

TEST_F(MemscanStep, AFindingThatCannotBeStoredIsLoggedAndTheNextGoesOn) {
    // The trigger aborts inserts for the first pid alone, which makes storing fail for chosen rows
    // while the table stays usable for the others.
    ASSERT_EQ(raw.exec(fmt::format("CREATE TRIGGER refuse_one BEFORE INSERT ON memscan_temp WHEN NEW.pid = {} "
                                   "BEGIN SELECT RAISE(ABORT, 'finding refused'); END",
                                   kMemscanFirstPid)),
              "");
    add_scanned(kMemscanFirstPid, 2);
    add_scanned(kMemscanFirstPid + 1, 1);
    CaptureLog log;

    collect_memscans(context);

    EXPECT_THAT(raw.rows("select pid from memscan_temp"), ElementsAre(std::to_string(kMemscanFirstPid + 1)));
    // One line for each of the two refused findings: the first failure neither ends the process's
    // findings nor hides the second failure.
    EXPECT_THAT(memscan_lines(log, Level::Error, "agent::survey"), ElementsAre("finding refused", "finding refused"));
}

TEST_F(MemscanStep, AFailedStreamInIsLoggedAndStoresNothing) {
    // Removes the tables that SetUp made, so the insert fails on the table itself and not on a
    // row.
    ASSERT_THAT(agent_types::db::client::drop_temp_tables(handle), IsOk());
    add_scanned(kMemscanFirstPid, 1);
    CaptureLog log;

    collect_memscans(context);

    EXPECT_THAT(memscan_lines(log, Level::Error, "agent::survey"), ElementsAre("no such table: memscan_temp"));
}

TEST_F(MemscanStep, WithoutADatabaseNothingIsScanned) {
    add_scanned(kMemscanFirstPid, 1);
    // Same host root and same process list as the fixture's context, but no database handle. The
    // process is scannable, so an empty outcome can come only from the absent handle.
    SurveyContext bare(config::AgentConfig{}, std::nullopt, std::nullopt, support::HostRoot{.prefix = host.path()});
    bare.survey.processes = context.survey.processes;
    CaptureLog log;

    collect_memscans(bare);

    // Not even a Debug line is expected: the step leaves without reporting a problem.
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(raw.one("select count(*) from memscan_temp"), "0");
}

TEST(MemscanItems, DigestsAreReplacedOnlyWhenTheRegionBytesDecode) {
    // Digests of a text that matches none of the region bytes below, so it is visible whether an
    // item kept them or got new ones.
    const auto scanned = multi_hasher::hash_reader(std::string_view("as the scan gave it"));
    struct Case {
        std::optional<std::string> bytes;
        std::optional<std::string> protection;
        std::string want_sha1;
    };
    // The first bytes decode, so the digests are computed again from the decoded data.
    // "not*base64" has a character outside the alphabet, "QUJ" has three characters where base64
    // needs groups of four, and the last finding has no bytes; these three keep the scan's
    // digests.
    const std::vector<Case> cases = {
        {support::base64_encode(std::string("\x7f" "ELF image", 9)), "rwxp",
         multi_hasher::hash_reader(std::string_view("\x7f" "ELF image", 9)).sha1},
        {"not*base64", "r-xp", scanned.sha1},
        {"QUJ", "rwxp", scanned.sha1},
        {std::nullopt, std::nullopt, scanned.sha1},
    };
    std::vector<SurveyMemScan> findings;
    for (const auto& c : cases) {
        SurveyMemScan finding = agent_types::survey::memscan::new_memscan_record();
        finding.bytes = c.bytes;
        finding.protection = c.protection;
        finding.hashes = scanned;
        findings.push_back(finding);
    }

    const auto items = build_memscan_items(findings);

    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].hashes.sha1, cases[i].want_sha1);
        // The id must follow the digest the item ends up with. Building it before the replacement
        // would give the first case an id for the old digest.
        EXPECT_EQ(items[i].itemId, ids::memscan_item_id(cases[i].want_sha1, cases[i].protection));
        // The encoded text is carried over unchanged, even where it does not decode.
        EXPECT_EQ(items[i].bytes, cases[i].bytes);
    }
}

}  // namespace
}  // namespace agent::survey
