// The memscan_temp deletes that keep undelivered or unreadable memory
// findings out of the merge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

namespace memscan_delete_testing {

using support::testing::IsErrWith;
using support::testing::IsOk;
using testing::HasSubstr;
namespace client = agent_types::db::client;
namespace memscan = agent_types::survey::memscan;

// Seeds memscan_temp with six rows of differing data and checks which of them each delete removes,
// and that the merge into memscan works once the unreadable rows are gone. SetUp creates the
// tables through handle and inserts the rows through raw, with pid 1 to 6 giving them a fixed
// order. The calls under test go through handle, and the results are read back through raw. The
// table-driven test calls SetUp again between its cases, so SetUp has to work on tables that
// already exist.
class MemscanTempDeletes : public dbtest::StoreFixture {
protected:
    void SetUp() override {
        ASSERT_THAT(client::create_temp_tables(handle), IsOk());
        // sha256 -> data: two readable findings, one number (valid JSON
        // without bytes), text that is not JSON, NULL, and a NULL sha256.
        ASSERT_EQ(raw.exec("INSERT INTO memscan_temp (timestamp, sha256, starttime, pid, data) VALUES "
                           "(datetime('now'), 'aa', 's', 1, '{\"bytes\":\"AQI=\"}'),"
                           "(datetime('now'), 'bb', 's', 2, '{\"bytes\":\"AwQ=\"}'),"
                           "(datetime('now'), 'cc', 's', 3, 42),"
                           "(datetime('now'), 'dd', 's', 4, 'not json'),"
                           "(datetime('now'), 'ee', 's', 5, NULL),"
                           "(datetime('now'), NULL, 's', 6, '{\"bytes\":\"BQY=\"}')"),
                  "");
    }
    std::vector<std::string> left() {
        // A NULL sha256 is shown as the text NULL so that its row can be listed too, and sorting
        // by pid makes the result comparable to a fixed list.
        return raw.rows("SELECT coalesce(sha256, 'NULL') FROM memscan_temp ORDER BY pid");
    }
    dbtest::Raw raw{path};
};

TEST_F(MemscanTempDeletes, EachDeleteLeavesTheRowsItDoesNotName) {
    struct Case {
        const char* name;
        std::function<agent_types::db::StoreResult<void>(const agent_types::db::DbHandle&)> run;
        std::vector<std::string> left;
    };
    // A hash that is not in the table is ignored, and an empty list deletes nothing. Unreadable
    // covers the text that is not JSON (dd) and the NULL data (ee), while the number 42 (cc) is
    // valid JSON and stays. The row with a NULL sha256 is removed only by the delete of
    // everything.
    const std::vector<Case> cases{
        {"by sha256",
         [](const auto& h) { return memscan::delete_temp_memscans(h, {"aa", "dd", "not-held"}); },
         {"bb", "cc", "ee", "NULL"}},
        {"none named", [](const auto& h) { return memscan::delete_temp_memscans(h, {}); },
         {"aa", "bb", "cc", "dd", "ee", "NULL"}},
        {"unreadable", [](const auto& h) { return memscan::delete_unreadable_temp_memscans(h); },
         {"aa", "bb", "cc", "NULL"}},
        {"all", [](const auto& h) { return memscan::delete_all_temp_memscans(h); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_THAT(c.run(handle), IsOk());
        EXPECT_EQ(left(), c.left);
        // The same rows for the next case.
        ASSERT_EQ(raw.exec("DELETE FROM memscan_temp"), "");
        SetUp();
    }
}

TEST_F(MemscanTempDeletes, MergeRunsOnceTheUnreadableRowsAreGone) {
    // The row dd is enough to make the merge fail, although the other findings could be merged.
    EXPECT_THAT(memscan::merge_temp_memscans(handle), IsErrWith(HasSubstr("malformed JSON")));
    ASSERT_THAT(memscan::delete_unreadable_temp_memscans(handle), IsOk());
    ASSERT_THAT(memscan::merge_temp_memscans(handle), IsOk());
    // The number 42 has no bytes member, so cc is merged with NULL bytes, and the row without a
    // sha256 is merged as well. quote() tells a real NULL from text and shows that the image is
    // stored as its Base64 text, not decoded.
    EXPECT_EQ(raw.rows("SELECT coalesce(sha256, 'NULL'), quote(bytes) FROM memscan ORDER BY pid"),
              (std::vector<std::string>{"aa|'AQI='", "bb|'AwQ='", "cc|NULL", "NULL|'BQY='"}));
}

TEST_F(MemscanTempDeletes, MissingTableIsAnErrorAsForTheMerge) {
    // With the table gone, each delete has to report the failure instead of treating it as nothing
    // to delete.
    ASSERT_THAT(client::drop_temp_tables(handle), IsOk());
    EXPECT_THAT(memscan::delete_temp_memscans(handle, {"aa"}), IsErrWith(HasSubstr("no such table: memscan_temp")));
    EXPECT_THAT(memscan::delete_all_temp_memscans(handle), IsErrWith(HasSubstr("no such table: memscan_temp")));
    EXPECT_THAT(memscan::delete_unreadable_temp_memscans(handle),
                IsErrWith(HasSubstr("no such table: memscan_temp")));
}

}  // namespace memscan_delete_testing
