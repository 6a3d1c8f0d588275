// Bringing files of every older schema version up to the current one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db_test_util.hpp"

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::TempDir;
using namespace dbtest;

namespace {

// One row in each table that exists at `version`.
std::vector<std::string> tables_at(int version) {
    std::vector<std::string> t;
    // Version 0 has no tables and returns an empty list. Versions 4 and 7 add no table, so they
    // return the same lists as 3 and 6.
    if (version >= 1) t = {"rts_process", "process", "module", "driver", "autostart", "artifact", "connection", "interface"};
    if (version >= 2) t.push_back("memscan");
    if (version >= 3) t.push_back("rts_memscan");
    if (version >= 5) t.push_back("user");
    if (version >= 6) t.push_back("event");
    return t;
}

}  // namespace

TEST(Migration, EveryOlderVersionReachesTheCurrentSchemaKeepingRows) {
    for (int version = 0; version <= 7; ++version) {
        SCOPED_TRACE(version);
        TempDir dir;
        auto path = dir / "data.db";
        build_version(path, version);
        {
            // The block destroys this connection before the migration opens the same file.
            Raw raw(path);
            for (const auto& t : tables_at(version))
                EXPECT_EQ(raw.exec("insert into " + t + " (timestamp) values ('2020-01-01 00:00:00')"), "") << t;
        }
        // Starts after the old file has been built, so the captured lines come from opening it.
        CaptureLog log;
        { auto db = open_ok(path); }
        // The number of updates is 8 minus the version: a version 3 file has 5 to apply. The
        // wording stays plural for version 7, which has 1.
        EXPECT_TRUE(log.contains(Level::Info, version == 0 ? "Detected schema version 0, there are 8 updates to apply"
                                                           : "Detected schema version " + std::to_string(version) +
                                                                 ", there are " + std::to_string(8 - version) +
                                                                 " updates to apply"));
        for (const auto& r : log.records()) EXPECT_NE(r.level, Level::Error) << r.message;
        // The comma after the 8 keeps a longer number such as 80 from matching.
        EXPECT_THAT(state_data(path), testing::HasSubstr("\"schemaVersion\":8,"));
        Raw raw(path);
        // A count of exactly 1 shows that the row was neither lost nor copied twice.
        for (const auto& t : tables_at(version)) EXPECT_EQ(raw.one("select count(*) from " + t), "1") << t;
        // One golden text serves all the starting versions, so the path taken must leave no trace
        // in the final schema.
        EXPECT_EQ(schema_text(path), golden("schema_after_migration.txt"));
    }
}

TEST(Migration, VersionThreeFileWithAPathColumnStillReachesEight) {
    TempDir dir;
    auto path = dir / "data.db";
    build_version(path, 3);
    // Update 4 adds this same column, so having it beforehand makes that update fail.
    Raw(path).exec("ALTER TABLE rts_process ADD COLUMN path text");
    CaptureLog log;
    { auto db = open_ok(path); }
    std::vector<std::string> errors;
    for (const auto& r : log.records())
        if (r.level == Level::Error) errors.push_back(r.message);
    // The list holds one entry: the failure is logged, and the later updates still run, without
    // errors of their own.
    EXPECT_EQ(errors, std::vector<std::string>{"Error updating to schema #4: duplicate column name: path"});
    EXPECT_THAT(state_data(path), testing::HasSubstr("\"schemaVersion\":8,"));
    Raw raw(path);
    EXPECT_EQ(raw.one("select count(*) from sqlite_master where name like 'rts_process_%'"), "4");
    // SQLite names the indexes it creates by itself with the prefix sqlite_, and these are left
    // out of the count.
    EXPECT_EQ(raw.one("select count(*) from sqlite_master where type = 'index' and name not like 'sqlite_%'"), "42");
}

TEST(Migration, LegacyLastRtsIdMovesIntoLastRtsProcessId) {
    TempDir dir;
    auto path = dir / "data.db";
    build_version(path, 8);
    // The file is already at version 8, so no schema update is due and only the stored state
    // changes. The old key's 120 replaces the 7, and the unknown key x is dropped.
    Raw(path).exec("update state set data = '{\"schemaVersion\":8,\"lastRtsId\":120,\"lastRtsProcessId\":7,\"x\":\"y\"}'");
    { auto db = open_ok(path); }
    // Keys absent from the stored text are written back as null, in a fixed order.
    EXPECT_EQ(state_data(path),
              "{\"lastRtsProcessId\":120,\"lastRtsMemscanId\":null,\"schemaVersion\":8,\"lastVacuum\":null,"
              "\"configFileRevision\":null}");
}
