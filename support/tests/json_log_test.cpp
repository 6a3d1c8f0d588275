/*
 * Checks the JSON text that JsonWriter, format_double and to_json_text produce, then how log calls
 * reach a capturing sink. The writer tests hand the writer a string they own and ask finish()
 * whether the text is good before they compare it. The logging tests depend on process-wide state,
 * the installed sink and its maximum level, so they put a CaptureLog in a scope and count on the
 * end of that scope to remove it. Counted holds a pointer to a counter that its fmt formatter
 * raises, which tells a message that was never formatted from one that was formatted and then
 * dropped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
using support::testing::IsOk;

TEST(JsonWriter, FloatForms) {
    struct Case {
        double v;
        const char* text;
    };
    // Comparing text rather than numbers lets -0.0 and 0.0 be told apart. Whole values keep ".0"
    // so they read back as floating point. The plain form holds up to 9999999999999998.0 and gives
    // way to an exponent at 1e16; among small values 1e-5 is still plain and 1e-7 is not. NaN and
    // infinity become null because JSON has no number for them.
    const Case cases[] = {
        {8.0, "8.0"},         {-0.0, "-0.0"},   {0.0, "0.0"},         {0.1, "0.1"},
        {1.5, "1.5"},         {1e-5, "0.00001"}, {1e-7, "1e-7"},      {1.5e16, "1.5e16"},
        {1e16, "1e16"},       {9999999999999998.0, "9999999999999998.0"},
        {123456.789, "123456.789"}, {-2.5e-300, "-2.5e-300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {7.999999999999999, "7.999999999999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(support::format_double(c.v), c.text) << c.text;
}

TEST(JsonWriter, EscapesStringsAsRuled) {
    std::string out;
    support::JsonWriter w(out);
    // Of these characters only the quote and the backslash may come out escaped. The slash, DEL,
    // U+2028 and the four-byte emoji must pass through as raw bytes.
    std::string text = "q\"b\\/\x7f\xE2\x80\xA8\xF0\x9F\x98\x80";
    for (int c = 0; c < 0x20; ++c) text.push_back(static_cast<char>(c));
    w.begin_object().field("k", text).end_object();
    ASSERT_THAT(w.finish(), IsOk());
    EXPECT_EQ(out,
              "{\"k\":\"q\\\"b\\\\/\x7f\xE2\x80\xA8\xF0\x9F\x98\x80"
              "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
              "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
              "\\u001d\\u001e\\u001f\"}");
    // A second, independent parser must get the starting bytes back, so the escapes are valid JSON
    // and not just equal to the literal above.
    EXPECT_EQ(nlohmann::json::parse(out)["k"], text);
}

TEST(JsonWriter, OrderedMembersNullsAndNumbers) {
    std::string out;
    support::JsonWriter w(out);
    // Members keep the order of the calls, "z" before "a". An empty optional is written as null
    // instead of being left out, and key() names the member whose value the next call supplies.
    // The largest 32-bit unsigned value must not turn negative, and 250'000'000 nanoseconds appear
    // as .250 seconds.
    w.begin_object()
        .field("z", std::uint32_t{4294967295u})
        .field("a", std::optional<std::string>{})
        .key("n").sint(-5)
        .key("arr").begin_array().uint(1).null().begin_object().end_object().end_array()
        .field("t", support::UtcTime::from_unix(1641232510, 250'000'000))
        .end_object();
    ASSERT_THAT(w.finish(), IsOk());
    EXPECT_EQ(out, R"({"z":4294967295,"a":null,"n":-5,"arr":[1,null,{}],"t":"2022-01-03T17:55:10.250Z"})");
}

TEST(JsonWriter, InvalidUtf8IsAnErrorNamedByKind) {
    std::string out;
    support::JsonWriter w(out);
    // The byte 0xff can occur nowhere in UTF-8. The chain of calls carries on regardless, and the
    // failure is reported by finish(), which can be asked more than once and still gives the
    // error.
    w.begin_object().path_field("path", std::string_view("/tmp/\xff")).end_object();
    ASSERT_FALSE(w.finish());
    EXPECT_EQ(w.finish().error().display(), "path contains invalid UTF-8 characters");
    std::string out2;
    support::JsonWriter w2(out2);
    // A lone 0xc3 starts a two-byte sequence that never ends. The message says "text" though the
    // key is "name", so the wording does not come from the key.
    w2.begin_object().field("name", std::string("\xc3")).end_object();
    EXPECT_EQ(w2.finish().error().display(), "text contains invalid UTF-8 characters");
}

TEST(JsonWriter, ObjectValuesAreSortedByKeyAndWrittenWithoutRecursion) {
    nlohmann::json v = {{"b", 1}, {"a", {{"y", -2}, {"x", 1.0}}}, {"c", nlohmann::json::array({true, nullptr})}};
    // The values keep their JSON type: 1.0 stays "1.0" while the integer 1 is written without a
    // fraction.
    EXPECT_EQ(support::to_json_text(v).value(), R"({"a":{"x":1.0,"y":-2},"b":1,"c":[true,null]})");

    // A writer that called itself for each level would need a million stack frames and run out of
    // stack.
    constexpr int depth = 1'000'000;
    nlohmann::json deep = nlohmann::json::array();
    // Build iteratively, then write; nlohmann's own destructor is iterative too.
    nlohmann::json* cur = &deep;
    // Starts at 1 because the outermost array already counts as one level.
    for (int i = 1; i < depth; ++i) {
        cur->push_back(nlohmann::json::array());
        // The pointer stays valid because nothing more is added to the array that holds this
        // child; a second push_back there could move it.
        cur = &(*cur)[0];
    }
    auto text = support::to_json_text(deep);
    ASSERT_THAT(text, IsOk());
    // One opening and one closing bracket per level, with no commas: 2,000,000 bytes.
    EXPECT_EQ(text->size(), 2u * depth);
    EXPECT_EQ(text->substr(0, 3), "[[[");
}

namespace {
struct Counted {
    // A pointer, since format() receives the value as const and must still be able to raise the
    // count.
    int* formatted;
};
}  // namespace

// Inherits parse() from the int formatter, so "{}" is accepted. The specialization has to stand
// ahead of the first log call that formats a Counted.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(const Counted& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<int>::format(1, ctx);
    }
};

TEST(Logging, LevelIsCheckedBeforeFormatting) {
    int formatted = 0;
    support::log::info("t", "{}", Counted{&formatted});  // no sink: dropped
    EXPECT_EQ(formatted, 0);
    {
        support::testing::CaptureLog capture;
        // Set once the capture is in place, because a default CaptureLog lets even Trace through
        // and the debug call below would then be formatted.
        support::log::set_max_level(support::log::Level::Info);
        support::log::debug("t", "{}", Counted{&formatted});
        EXPECT_EQ(formatted, 0);
        support::log::warn("linux_survey::processes", "Error reading /proc! {}", "x");
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].target, "linux_survey::processes");
        EXPECT_EQ(records[0].message, "Error reading /proc! x");
        EXPECT_EQ(records[0].level, support::log::Level::Warn);
    }
    // The capture ended with its block, so even an Error record finds no sink and its argument is
    // left unformatted.
    support::log::error("t", "{}", Counted{&formatted});
    EXPECT_EQ(formatted, 0);
}

TEST(Logging, CaptureLogPassesUpToItsLevel) {
    using support::log::Level;
    struct Case {
        // An empty value means that logging is off altogether.
        std::optional<Level> level;
        std::vector<Level> kept;  // of error, warn, info, trace records
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {Level::Warn, {Level::Error, Level::Warn}},
        {Level::Info, {Level::Error, Level::Warn, Level::Info}},
        {Level::Trace, {Level::Error, Level::Warn, Level::Info, Level::Trace}},
    };
    for (const auto& c : cases) {
        const std::string shown = c.level ? std::string(support::log::level_name(*c.level)) : "off";
        support::testing::CaptureLog capture(c.level);
        // Relies on the levels rising from Error to Trace, and on an empty optional comparing
        // below any level. With Warn the right side is false, with Trace it is true, and with no
        // level it is false.
        EXPECT_EQ(support::log::enabled(Level::Info, "response::log"), c.level >= Level::Info) << shown;
        int formatted = 0;
        for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Trace})
            support::log::log(l, "response::log", "{}", Counted{&formatted});
        std::vector<Level> kept;
        for (const auto& r : capture.records()) kept.push_back(r.level);
        EXPECT_EQ(kept, c.kept) << shown;
        EXPECT_EQ(formatted, static_cast<int>(c.kept.size())) << shown;  // the rest never formatted
    }
}

TEST(Logging, CaptureLogPassesEveryLevelByDefaultAndItsLevelCanChange) {
    using support::log::Level;
    support::testing::CaptureLog capture;
    EXPECT_TRUE(support::log::enabled(Level::Trace, "anything"));
    capture.set_level(std::nullopt);
    EXPECT_FALSE(support::log::enabled(Level::Error, "response::log"));
    support::log::error("response::log", "dropped");
    capture.set_level(Level::Warn);
    EXPECT_FALSE(support::log::enabled(Level::Info, "response::log"));
    support::log::warn("response::log", "kept");
    EXPECT_TRUE(capture.contains(Level::Warn, "kept"));
    // The record refused while the level was off is gone for good; raising the level later does
    // not bring it back.
    EXPECT_EQ(capture.records().size(), 1u);
}

TEST(Logging, CaptureHookSeesEachRecordOnceItIsKept) {
    std::vector<std::string> seen;
    std::vector<std::size_t> kept_at_hook;
    // The hook has to be built before the capture it asks about, so it reaches the capture through
    // this pointer. It must be set before the first record is logged, or the hook would follow a
    // null pointer.
    support::testing::CaptureLog* self = nullptr;
    support::testing::CaptureLog capture([&](const support::testing::CapturedRecord& r) {
        // Noted ahead of the nested log call below, so "a: first" comes before "hook: from the
        // hook". The nested message is not "first", which stops the hook from logging without end.
        seen.push_back(r.target + ": " + r.message);
        // The record is already stored when the hook runs, so the sizes seen are 1, then 2 for the
        // nested record, then 3.
        kept_at_hook.push_back(self->records().size());
        // The hook may log itself: the sink's lock is not held.
        if (r.message == "first") support::log::info("hook", "from the hook");
    });
    self = &capture;
    support::log::warn("a", "first");
    support::log::trace("b", "{}", "second");
    EXPECT_EQ(seen, (std::vector<std::string>{"a: first", "hook: from the hook", "b: second"}));
    EXPECT_EQ(kept_at_hook, (std::vector<std::size_t>{1, 2, 3}));
    EXPECT_EQ(capture.records().size(), 3u);
}
