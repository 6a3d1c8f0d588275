// Listing filters: option texts, sizes, times, the match and descent rules,
// and the raw reading of a filter table.
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_types/options.hpp"
#include "response/dir_walk.hpp"
#include "response/fs_filters.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/time.hpp"

namespace {

using response::fs::FsFilter;
using response::fs::FsFilters;
using support::UtcTime;

// Follows listing filters through their stages: size and time texts become numbers, option texts
// become FsFilter values, lists of filters decide about files and descent, and a Lua table becomes
// such a list. describe turns a filter into a short text for comparison, while filters_of and
// entry build the lists and files for the later tests. Parsing takes its clock as a function, so
// the tests pass fixed_now; read_filters takes none, so its clock test replaces the one in UtcTime
// and must put it back.
constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
// 2022-01-03T17:55:10Z.
const UtcTime NOW = UtcTime::from_unix(1'641'232'510);
// Whole days since 1970 times 86,400, plus the seconds within the day; dates before 1970 come out
// negative. For example, 08:30 adds 30,600.
std::int64_t unix_of(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return support::days_from_civil(y, m, d) * 86'400 + hh * 3600 + mm * 60 + ss;
}
// Passed as the clock so that a time without a date falls on 2022-01-03 in every run.
UtcTime fixed_now() { return NOW; }

TEST(FsParseSize, ReadsUnitsAndSaturatesAndRefusesTheRest) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Too large has two outcomes. Digits that alone exceed 2^64-1 are refused, while a number that
    // fits and leaves the range only through its unit saturates to MAX. The largest gb count that
    // still fits is 17179869183: times 2^30 it gives 2^64 - 2^30, which is MAX - 1073741823.
    const Case cases[] = {
        {"10", 10},
        {"+10", 10},
        {"10KB", 10240},
        {"10kB", 10240},
        {"10kb", 10240},
        {"3mb", 3 * 1048576ull},
        {"2GB", 2 * 1073741824ull},
        {"1kbkb", 1024},  // every "kb" goes
        {"0", 0},
        {"18446744073709551615", MAX},
        {"20000000000gb", MAX},  // past the range: saturates instead of wrapping
        {"17179869184gb", MAX},  // exactly 2^64
        {"17179869183gb", MAX - 1073741823},
        {"99999999999999999999999", std::nullopt},  // digits past 2^64-1 still fail
        {"10 kb", std::nullopt},
        {"1.5mb", std::nullopt},
        {"-1", std::nullopt},
        {"kb", std::nullopt},
        {"", std::nullopt},
        {"ten", std::nullopt},
        {"10tb", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = response::fs::parse_size(c.text);
        if (c.value) {
            // A refused text is compared as 12345, a value that no case expects, so it shows up as
            // an ordinary mismatch.
            EXPECT_EQ(got.value_or(12345), *c.value) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
        }
    }
    EXPECT_EQ(response::fs::parse_size("99999999999999999999999").error(), agent_types::options::NUMBER_TOO_LARGE);
}

TEST(FsParseFilterTime, DatesAndTimesAsUtcAndEverythingElseRefused) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // This has to stay the UTC date of NOW, because the cases with a time alone are expected on
    // that day.
    const std::int64_t today = unix_of(2022, 1, 3);
    // A text may hold one date and one time, in either order, and a second one of either kind is
    // refused. Leap years follow the Gregorian rule: 2000 has a 29 February, 1900 has none. The
    // result -1 is a real time, one second before 1970, and not a mark of failure.
    const Case cases[] = {
        {"2021-06-01", unix_of(2021, 6, 1)},
        {"2021-06-01 08:30", unix_of(2021, 6, 1, 8, 30)},
        {"2021-06-01 08:30:15", unix_of(2021, 6, 1, 8, 30, 15)},
        {"08:30 2021-06-01", unix_of(2021, 6, 1, 8, 30)},  // time first
        {"08:30:15", today + 8 * 3600 + 30 * 60 + 15},
        {"12:00", today + 12 * 3600},
        {" 2021-06-01 \t", unix_of(2021, 6, 1)},            // white space at both ends
        {"2021-06-01\u3000\u300008:30", unix_of(2021, 6, 1, 8, 30)},  // any White_Space run
        {"2020-02-29", unix_of(2020, 2, 29)},
        {"2000-02-29", unix_of(2000, 2, 29)},
        {"0000-01-01", unix_of(0, 1, 1)},
        {"1969-12-31 23:59:59", -1},
        {"9999-12-31 23:59:59", unix_of(9999, 12, 31, 23, 59, 59)},
        {"2021-02-30", std::nullopt},
        {"1900-02-29", std::nullopt},
        {"2021-13-01", std::nullopt},
        {"2021-00-10", std::nullopt},
        {"2021-06-00", std::nullopt},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"12:00:60", std::nullopt},
        {"2021-06-01T08:30", std::nullopt},
        {"June 1", std::nullopt},
        {"2021-06-01 2021-06-02", std::nullopt},  // a second date
        {"08:30 09:00:00", std::nullopt},         // a second time
        {"2021-06-01 08:30 x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2021-6-01", std::nullopt},
        {"\xd9\xa1\xd9\xa2:00", std::nullopt},  // Arabic-Indic digits are not digits here
    };
    for (const auto& c : cases) {
        const auto got = response::fs::parse_filter_time(c.text, fixed_now);
        if (c.seconds) {
            // The ASSERT keeps the next line from reading a value that is not there.
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, UtcTime::from_unix(*c.seconds)) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
        }
    }
}

TEST(FsParseFilterTime, ATimeAloneFallsOnTheUtcDateOfNowEvenBefore1970) {
    // The clock reads -259,195 s. Division rounding toward zero would place that in day -2, but
    // the date is day -3, so 01:00 must give -259,200 + 3,600 = -255,600.
    const auto before_epoch = [] { return UtcTime::from_unix(-86'400 * 3 + 5); };  // 1969-12-29T00:00:05Z
    EXPECT_EQ(response::fs::parse_filter_time("01:00", before_epoch), UtcTime::from_unix(-86'400 * 3 + 3600));
    int reads = 0;
    // The clock is a callable, so a counting one can show whether it was consulted.
    const auto counted = [&reads] {
        ++reads;
        return NOW;
    };
    EXPECT_TRUE(response::fs::parse_filter_time("2021-06-01", counted).has_value());
    EXPECT_EQ(reads, 0);  // a date needs no clock
}

// Tag and payload of an option, e.g. "5:2" for recurse=2, "5:-" for unlimited.
std::string describe(const std::optional<FsFilter>& filter) {
    // An absent filter gets a text too, so accepted and refused options can share one column of
    // expected strings.
    if (!filter) return "skipped";
    // The tag is written as a number, so the expected strings in this file depend on the numbering
    // of the tags.
    std::string out = std::to_string(filter->tag()) + ":";
    std::visit(
        [&out](const auto& f) {
            using F = std::decay_t<decltype(f)>;
            // The requires tests are settled at compile time for each alternative, so a member is
            // only named where it exists. Filters for files and dirs have neither bound nor time
            // and end at the colon, as "3:" and "4:".
            if constexpr (requires { f.bound; }) out += std::to_string(f.bound);
            if constexpr (requires { f.time; }) out += std::to_string(f.time.seconds);
            // A depth without a value means unlimited and is written as "-", which keeps it apart
            // from depth 0.
            if constexpr (std::is_same_v<F, FsFilter::Recurse>) out += f.depth ? std::to_string(*f.depth) : "-";
        },
        filter->value);
    return out;
}

TEST(FsFilterFromText, FirstMatchingOptionDecides) {
    const std::string june = std::to_string(unix_of(2021, 6, 1));
    struct Case {
        const char* text;
        std::string expected;
    };
    // Names must match exactly, including case and spaces. An unreadable bound drops a size or
    // time option, but an unreadable depth leaves recurse in force without a limit: "size>ten" is
    // skipped and "recurse=all" gives "5:-". A depth is read like a size, so "recurse=1kb" means
    // 1024 levels.
    const Case cases[] = {
        {"files", "3:"},
        {"dirs", "4:"},
        {"Files", "skipped"},
        {" files", "skipped"},
        {"files ", "skipped"},
        {"recurse", "5:-"},
        {"recursive", "5:-"},
        {"recurse=2", "5:2"},
        {"recurse=", "5:-"},
        {"recurse=all", "5:-"},
        {"recurse=1kb", "5:1024"},
        {"recurse=99999999999999999999999", "5:-"},
        {"size>5", "0:5"},
        {"size<1mb", "1:1048576"},
        {"size=0", "2:0"},
        {"size>size>5", "0:5"},
        {"size>ten", "skipped"},
        {"sizes", "skipped"},
        {"size<99999999999999999999999", "skipped"},
        {"size<20000000000gb", "1:18446744073709551615"},
        {"modified>2021-06-01", "9:" + june},
        {"modified> 2021-06-01", "9:" + june},
        {"modified<2021-06-01", "8:" + june},
        {"created>2021-06-01", "7:" + june},
        {"created<2021-06-01", "6:" + june},
        {"modified>2021-02-30", "skipped"},
        {"modified>", "skipped"},
        {"Modified>2021-06-01", "skipped"},
        {"", "skipped"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(FsFilter::from_text(c.text, fixed_now)), c.expected) << c.text;
}

FsFilters filters_of(std::initializer_list<const char*> texts) {
    FsFilters out;
    for (const char* text : texts) {
        auto filter = FsFilter::from_text(text, fixed_now);
        // A mistyped option throws, because leaving it out would shorten the list and could let a
        // test pass for the wrong reason.
        if (!filter) throw std::runtime_error(std::string("not an option: ") + text);
        out.push_back(*filter);
    }
    return out;
}

response::fs::LuaFile entry(std::uint64_t size, bool dir, std::optional<std::int64_t> mtime) {
    // A null stat stands for an entry that could not be read. The size and dir arguments have no
    // effect in that case.
    if (!mtime) return response::fs::LuaFile("x", nullptr);
    // The structure starts zeroed, and only the size, the kind and the modification time are
    // filled in.
    struct stat st {};
    st.st_size = static_cast<off_t>(size);
    st.st_mode = dir ? S_IFDIR : S_IFREG;
    st.st_mtim.tv_sec = *mtime;
    return response::fs::LuaFile("x", &st);
}

TEST(FsFileMatches, EveryFilterMustPassWithStrictBounds) {
    const std::int64_t june = unix_of(2021, 6, 1);
    struct Case {
        FsFilters filters;
        response::fs::LuaFile file;
        bool matches;
        const char* what;
    };
    std::vector<Case> cases;
    cases.push_back({{}, entry(0, false, std::nullopt), true, "empty list"});
    // Both bounds are strict and kb means 1024, so this pair accepts the sizes 1025 to 1048575;
    // the four cases sit on either side of each edge.
    cases.push_back({filters_of({"size>1kb", "size<1mb"}), entry(1024, false, 0), false, "1024 fails >1kb"});
    cases.push_back({filters_of({"size>1kb", "size<1mb"}), entry(1025, false, 0), true, "1025"});
    cases.push_back({filters_of({"size>1kb", "size<1mb"}), entry(1048575, false, 0), true, "1048575"});
    cases.push_back({filters_of({"size>1kb", "size<1mb"}), entry(1048576, false, 0), false, "1048576"});
    cases.push_back({filters_of({"size=0"}), entry(0, false, std::nullopt), true, "unreadable reads as 0"});
    cases.push_back({filters_of({"files"}), entry(0, false, std::nullopt), true, "unreadable is a file"});
    cases.push_back({filters_of({"files"}), entry(0, true, 0), false, "dir is no file"});
    cases.push_back({filters_of({"dirs"}), entry(0, true, 0), true, "dir"});
    // The filters are joined by "and", so asking for both kinds leaves nothing that can match.
    cases.push_back({filters_of({"dirs", "files"}), entry(0, true, 0), false, "both kinds never"});
    // A recurse filter steers only the descent, so even depth 0 does not exclude an entry.
    cases.push_back({filters_of({"recurse=0"}), entry(0, true, 0), true, "recurse selects nothing"});
    cases.push_back({filters_of({"modified>2021-06-01"}), entry(0, false, june), false, "equal is not after"});
    cases.push_back({filters_of({"modified>2021-06-01"}), entry(0, false, june + 1), true, "after"});
    cases.push_back({filters_of({"modified<2021-06-01"}), entry(0, false, june - 1), true, "before"});
    cases.push_back({filters_of({"modified<2021-06-01"}), entry(0, false, june), false, "equal is not before"});
    // A missing time fails in both directions instead of counting as 1970, unlike a missing size,
    // which is compared as 0.
    cases.push_back({filters_of({"modified<2021-06-01"}), entry(0, false, std::nullopt), false, "no time"});
    cases.push_back({filters_of({"modified>2021-06-01"}), entry(0, false, std::nullopt), false, "no time"});
    // The modification time lies inside both of these wide bounds, so a match would mean that it
    // had been used in place of the creation time.
    cases.push_back({filters_of({"created<2100-01-01"}), entry(0, false, june), false, "no creation time"});
    cases.push_back({filters_of({"created>1900-01-01"}), entry(0, false, june), false, "no creation time"});
    for (const auto& c : cases) EXPECT_EQ(response::fs::file_matches(c.file, c.filters), c.matches) << c.what;
}

TEST(FsDescent, TheFirstRecurseDecidesAndChildrenLowerEveryDepth) {
    using response::fs::child_filters;
    using response::fs::may_descend;
    // Without a recurse filter there is no descent, whatever else the list holds.
    EXPECT_FALSE(may_descend({}));
    EXPECT_FALSE(may_descend(filters_of({"files", "size>1"})));
    EXPECT_TRUE(may_descend(filters_of({"recurse"})));
    // The first recurse in the list decides: depth 2 before 0 allows the descent, while depth 0
    // before an unlimited one forbids it.
    EXPECT_TRUE(may_descend(filters_of({"recurse=2", "recurse=0"})));
    EXPECT_FALSE(may_descend(filters_of({"recurse=0", "recurse"})));

    const FsFilters two = filters_of({"files", "recurse=2", "recurse=0", "recurse"});
    const FsFilters one = child_filters(two);
    // The child list keeps its order and length. Limited depths drop by one, so 2 becomes 1, while
    // 0 and unlimited stay as they are.
    EXPECT_EQ(describe(one[0]) + " " + describe(one[1]) + " " + describe(one[2]) + " " + describe(one[3]),
              "3: 5:1 5:0 5:-");
    // Depth 2 therefore allows two steps down: the list for the first level may still descend, and
    // the one for the second may not.
    EXPECT_TRUE(may_descend(one));
    const FsFilters zero = child_filters(one);
    EXPECT_FALSE(may_descend(zero));
    EXPECT_EQ(describe(child_filters(zero)[1]), "5:0");  // 0 stays 0
}

// Gives each test a Lua state of its own and a helper that turns a table expression into the texts
// of the filters read from it.
class FsReadFilters : public ::testing::Test {
protected:
    // The filters read from the table the Lua expression gives.
    std::vector<std::string> read(const std::string& expression) {
        lua_State* L = state->get();
        // The expression is evaluated into a global first, so the table can be fetched onto the
        // stack for read_filters.
        EXPECT_EQ(response_testing::outcome(*state, "filter_table = " + expression), "");
        lua_getglobal(L, "filter_table");
        // The charge starts at 0, so what it holds afterwards is exactly what read_filters added.
        response::MemoryCharge charge(L, 0);
        const FsFilters filters = response::fs::read_filters(L, -1, charge);
        lua_pop(L, 1);
        // Only the filters that were kept are charged, one FsFilter each; skipped values add
        // nothing.
        EXPECT_EQ(charge.bytes(), filters.size() * sizeof(FsFilter));
        std::vector<std::string> out;
        for (const auto& f : filters) out.push_back(describe(f));
        return out;
    }
    std::optional<response::LuaState> state{response::LuaState::create().value()};
};

TEST_F(FsReadFilters, ValuesOnlyRawAndUnusableOnesSkipped) {
    using ::testing::ElementsAre;
    // Values of other types are skipped without an error, as are strings that are no option. The
    // last one is a known name followed by the byte 255, which makes it invalid UTF-8.
    EXPECT_THAT(read("{'size>ten', 'sizes', 'Files', 42, true, {}, 'recurse\\255'}"), ElementsAre());
    // Values count under string keys as well, and the key itself plays no part.
    EXPECT_THAT(read("{a = 'dirs'}"), ElementsAre("4:"));
    // The order of the list has to survive the reading, because the first recurse decides about
    // the descent.
    EXPECT_THAT(read("{'files', 'recurse=2', 'recurse=0'}"), ElementsAre("3:", "5:2", "5:0"));
    // Metamethods are never consulted: __index and __pairs would invent options.
    EXPECT_THAT(read("setmetatable({'files'}, {__index = function() return 'dirs' end,"
                     " __pairs = function() error('called') end})"),
                ElementsAre("3:"));
}

TEST_F(FsReadFilters, TheClockIsReadOnceAndOnlyForATimeAloneBound) {
    int reads = 0;
    // read_filters is given no clock, so the one it reads through UtcTime is replaced for this
    // test.
    UtcTime::set_now_override([&reads] {
        ++reads;
        return UtcTime::from_unix(NOW.seconds + reads * 86'400);  // a later day on every read
    });
    const auto a = read("{'modified>2021-06-01'}");
    EXPECT_EQ(reads, 0);
    const auto b = read("{'modified>12:00', 'modified<13:00'}");
    // The override refers to the local variable reads, so it is removed before the ASSERT below
    // can leave the test early.
    UtcTime::set_now_override({});
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(b.size(), 2u);
    // The first read returns NOW plus one day, hence 4 January. A second read would have put the
    // 13:00 bound on 5 January.
    const std::int64_t day = unix_of(2022, 1, 4);
    EXPECT_EQ(b[0], "9:" + std::to_string(day + 12 * 3600));
    EXPECT_EQ(b[1], "8:" + std::to_string(day + 13 * 3600));
}

}  // namespace
