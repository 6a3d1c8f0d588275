// The empty artifact and autostart records that scripts start from.
#include <gtest/gtest.h>

#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "support/testing/test_support.hpp"

namespace survey_defaults_test {

using agent_types::survey::artifact::SurveyArtifact;
using agent_types::survey::autostart::SurveyAutoStart;

// Compares the whole JSON text, so field order, nulls, and the empty digests are all part of the
// check.
TEST(SurveyDefaults, EmptyRecordsFoundNow) {
    // Holds the current time still while this object lives, so foundOn can be compared as text.
    // The 250,000,000 nanoseconds appear as .250 in both records.
    support::testing::FixedNow clock(support::UtcTime::from_unix(1641232510, 250'000'000));
    // Digests "", size and entropy 0, no error; every text and time absent but foundOn.
    EXPECT_EQ(SurveyArtifact::defaults().write_json().value_or("failed"),
              R"({"itemId":null,"instanceId":null,"path":null,"params":null,"kind":null,"executedOn":null,)"
              R"("modifiedOn":null,"foundOn":"2022-01-03T17:55:10.250Z","eventTime":null,"name":null,)"
              R"("created":null,"modified":null,"md5":"","sha1":"","sha256":"","ssdeep":"","size":0,)"
              R"("entropy":0.0,"error":null,"signed":null,"signature":null,"managed":null,"package":null})");
    EXPECT_EQ(SurveyAutoStart::defaults().write_json().value_or("failed"),
              R"({"itemId":null,"instanceId":null,"place":null,"path":null,"params":null,"kind":null,"raw":null,)"
              R"("foundOn":"2022-01-03T17:55:10.250Z","eventTime":null,"commandLine":null,"name":null,"md5":"",)"
              R"("sha1":"","sha256":"","ssdeep":"","size":0,"entropy":0.0,"error":null,"created":null,)"
              R"("modified":null,"managed":null,"package":null,"signed":null,"signature":null})");
}

// The clock moves on by 1,000,000 nanoseconds, one millisecond, at each reading. A second reading
// inside the first defaults() would push the next record's foundOn to two milliseconds or more
// instead of one.
TEST(SurveyDefaults, EachRecordReadsTheClockOnce) {
    support::testing::FixedNow clock(support::UtcTime::from_unix(1641232510), 1'000'000);
    const auto first = SurveyArtifact::defaults();
    const auto second = SurveyAutoStart::defaults();
    EXPECT_EQ(first.entry.foundOn, support::UtcTime::from_unix(1641232510));
    EXPECT_EQ(second.entry.foundOn, support::UtcTime::from_unix(1641232510, 1'000'000));
    // Apart from foundOn, defaults() must equal a plainly constructed record, so that one field is
    // copied over before comparing.
    SurveyArtifact expected;
    expected.entry.foundOn = first.entry.foundOn;
    EXPECT_EQ(first, expected);
}

}  // namespace survey_defaults_test
