// The memory findings' line cursor leaves the image's Base64 out before a
// row is read, and must give exactly the records (and skips) the plain
// cursor gives once their bytes are dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent_types/json/reader.hpp"
#include "agent_types/survey/readers.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/json_writer.hpp"
#include "support/testing/expected_matchers.hpp"

namespace memscan_line_testing {

using support::testing::IsOk;
namespace client = agent_types::db::client;
namespace memscan = agent_types::survey::memscan;
using agent_types::survey::memscan::SurveyMemScan;

// As the cursor reads a row (the shorter text first, the data when that
// fails), and as the walk then drops any bytes left.
std::optional<SurveyMemScan> read_as_line(const std::string& data) {
    // Empty when the image cannot be cut out. The full text is then the only one to read.
    auto shorter = memscan::data_without_image(data);
    auto record = memscan::read_memscan_text(shorter ? *shorter : data);
    // The cut text can fail to parse or read, and then the full text decides whether the row is
    // readable.
    if (!record && shorter) record = memscan::read_memscan_text(data);
    if (!record) return std::nullopt;
    // Bytes are still present when the full text was read, so they are dropped here to match a row
    // read from the cut text.
    record->bytes.reset();
    return std::move(*record);
}

// The yardstick for read_as_line: parses the full text, image included, and only then drops the
// bytes. Unreadable text gives no record.
std::optional<SurveyMemScan> read_whole_without_bytes(const std::string& data) {
    auto record = memscan::read_memscan_text(data);
    if (!record) return std::nullopt;
    record->bytes.reset();
    return std::move(*record);
}

// A finding's members as the store writes them, without the braces.
std::string finding_members() {
    // The finding's bytes are left unset. The table depends on these members having no bytes key
    // of their own, because a repeated key makes a row unreadable.
    SurveyMemScan finding = memscan::new_memscan_record();
    finding.pid = 7;
    finding.path = "/usr/bin/sleep";
    auto text = support::to_json_text(finding.to_value());
    EXPECT_TRUE(text.has_value());
    // Strips the outer braces so that the members can be placed before or after other members in a
    // case.
    return text->substr(1, text->size() - 2);
}

// Checks two things for each text: whether the cut is made, and that the cut never changes the
// outcome compared with reading the full text.
TEST(MemscanLineRows, CutOnlyWhereTheRecordStaysTheSame) {
    struct Case {
        const char* name;
        std::string data;  // "M" stands for the finding's members
        // Whether data_without_image returns a shorter text, which says nothing about that text
        // being readable.
        bool cut;
        // Whether the full text reads as a record, image included.
        bool readable;
    };
    // A cut needs one top-level bytes key holding a plain Base64 string. Nested keys are passed
    // over, and a key spelled with an escape counts as a duplicate. A null, badly encoded or
    // escaped value stays in the text but the row still reads. With bytes as the only member, the
    // cut leaves an object without the required members, so the row is cut yet unreadable.
    const std::vector<Case> cases{
        {"first member", R"({"bytes":"AQI=",M})", true, true},
        {"last member", R"({M,"bytes":"AQI="})", true, true},
        {"empty image", R"({M,"bytes":""})", true, true},
        {"spaces around", " {\r\n M ,\t\"bytes\" : \"AQI=\" , \"x\":\"a,}\" } ", true, true},
        {"nested bytes kept", R"({"x":{"bytes":"AQI="},"y":["bytes",{"a":[1,{}]}],M,"bytes":"AQI="})", true, true},
        {"only member", R"({"bytes":"AQI="})", true, false},
        {"no bytes", R"({M})", false, true},
        {"bytes a number", R"({M,"bytes":42})", false, false},
        {"bytes null", R"({M,"bytes":null})", false, true},
        {"bytes not Base64", R"({M,"bytes":"A QI"})", false, true},
        {"bytes with an escape", R"({M,"bytes":"AQ\u0049="})", false, true},
        {"bytes twice", R"({"bytes":"AQI=",M,"bytes":"AQI="})", false, false},
        {"escaped key spelling bytes", R"({"byt\u0065s":"AQI=",M,"bytes":"AQI="})", false, false},
        {"trailing comma", R"({M,"bytes":"AQI=",})", false, false},
        {"missing comma", R"({M "bytes":"AQI="})", false, false},
        {"unclosed", R"({M,"bytes":"AQI=")", false, false},
        {"not an object", R"([{M,"bytes":"AQI="}])", false, false},
        {"a number", "42", false, false},
        {"not JSON", "not json", false, false},
        // Cut, but the rest fails to parse or read: the data itself decides.
        {"text after", R"({M,"bytes":"AQI="} x)", true, false},
        {"bad value elsewhere", R"({M,"pid":"seven","bytes":"AQI="})", true, false},
    };
    const std::string members = finding_members();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = c.data;
        // Only the first M is replaced, so the inserted members are not searched again. Texts
        // without an M are used as they stand.
        if (auto at = data.find('M'); at != std::string::npos) data.replace(at, 1, members);
        auto shorter = memscan::data_without_image(data);
        EXPECT_EQ(shorter.has_value(), c.cut);
        auto expected = read_whole_without_bytes(data);
        EXPECT_EQ(expected.has_value(), c.readable);
        // Also compares failures: when the full text is unreadable, both sides have to be empty.
        EXPECT_EQ(read_as_line(data), expected);
    }
}

class MemscanLineCursor : public dbtest::StoreFixture {};

// Runs both cursors over the same table, with one good finding among rows that cannot be read, and
// expects the same records in the same order.
TEST_F(MemscanLineCursor, GivesThePlainCursorsRecordsWithoutBytes) {
    ASSERT_THAT(client::create_temp_tables(handle), IsOk());
    SurveyMemScan finding = memscan::new_memscan_record();
    finding.pid = 42;
    // A large image makes the good row one where leaving the bytes out matters.
    finding.bytes = std::string(300'000, 'Q');
    finding.hashes.sha256 = "ab";
    finding.path = "/usr/bin/sleep";
    dbtest::Raw raw{path};
    {
        // The inner block ends the statement and the connection before the raw insert below runs.
        auto conn = handle.connection();
        ASSERT_TRUE(conn.has_value());
        auto statement = (*conn)->prepare(memscan::insert_temp_sql());
        ASSERT_TRUE(statement.has_value());
        ASSERT_THAT(memscan::insert_temp_memscan(finding, *statement), IsOk());
    }
    // Four rows that both cursors have to skip: bytes as a number, a repeated bytes key, NULL
    // data, and a row whose image can be cut but whose other members are missing.
    ASSERT_EQ(raw.exec("INSERT INTO memscan_temp (timestamp, sha256, starttime, pid, data) VALUES "
                       "(datetime('now'), 'n', 's', 1, '{\"pid\":1,\"bytes\":42}'),"
                       "(datetime('now'), 't', 's', 2, '{\"bytes\":\"AQI=\",\"pid\":2,\"bytes\":\"AQI=\"}'),"
                       "(datetime('now'), 'x', 's', 3, NULL),"
                       "(datetime('now'), 'y', 's', 4, '{\"pid\":4,\"bytes\":\"AQI=\"}')"),
              "");
    memscan::MemScanTempCursor whole(handle);
    memscan::MemScanTempLineCursor lines(handle);
    std::vector<SurveyMemScan> expected;
    while (auto row = whole.next()) {
        // The plain cursor delivers the image, so it is dropped here to make the records
        // comparable.
        row->bytes.reset();
        expected.push_back(std::move(*row));
    }
    std::vector<SurveyMemScan> got;
    while (auto row = lines.next()) got.push_back(std::move(*row));
    // Unreadable rows are skipped without leaving an error behind; the cursor ended because the
    // rows ran out.
    EXPECT_FALSE(lines.error().has_value());
    // Keeps the comparison below from passing on two empty lists.
    ASSERT_EQ(expected.size(), 1u);  // the finding; the other rows are skipped by both
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got[0].pid, 42u);
    EXPECT_EQ(got[0].path, finding.path);
}

}  // namespace memscan_line_testing
