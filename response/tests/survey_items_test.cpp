// `zorv.survey`: the item methods, hashing through `exe`, `add` with its
// checks and its limit, and what the items charge to their state.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/run.hpp"
#include "response/survey.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/command.hpp"
#include "support/testing/test_support.hpp"

namespace survey_items_test {

using namespace response_testing;
using agent_types::extensions::addition::SurveyAddition;
using agent_types::survey::artifact::SurveyArtifact;
using agent_types::survey::autostart::SurveyAutoStart;
using response::ExtensionRun;
using response::ExtensionRunHandle;
using support::testing::CaptureLog;

// The fixed clock reads this instant while items are created, so the time stamped on a record can
// be compared exactly.
constexpr std::int64_t CLOCK_START = 1641232510;  // 2022-01-03T17:55:10Z

// Couples one Lua state to one run: scripts act through `state`, and the checks read what they
// recorded through `handle`. Records pile up over the life of the object, while `a` and `s` are
// made anew for each call of `results`.
struct ItemsState {
    // Must stay declared before `state`: members are initialised in declaration order, and the
    // constructor passes this handle on to build the state.
    ExtensionRunHandle handle{ExtensionRun{}};
    response::LuaState state;

    explicit ItemsState(response::StateOptions options = {}) : state(make_state(handle, std::move(options))) {}

    static response::LuaState make_state(const ExtensionRunHandle& handle, response::StateOptions options) {
        return response_testing::runtime_state(handle, std::move(options));
    }

    // Runs `body` as a function with `a` a new artifact and `s` a new
    // autostart: its results joined by ", " (strings quoted, numbers with
    // their Lua type), or "error: " + the raised error's text.
    std::string results(const std::string& body) {
        // `table.pack` keeps the count in `r.n`, so nil results are not lost: `return
        // a:executed()` shows as "nil, nil". The loop starts at 2 because slot 1 holds the success
        // flag of `pcall`. The newline after `body` keeps a trailing Lua comment from swallowing
        // the `end`.
        const std::string code =
            "local function show(v)\n"
            "  if math.type(v) == 'float' then return 'float ' .. string.format('%.17g', v) end\n"
            "  if math.type(v) == 'integer' then return 'integer ' .. tostring(v) end\n"
            "  if type(v) == 'string' then return '\"' .. v .. '\"' end\n"
            "  return tostring(v)\n"
            "end\n"
            "local r = table.pack(pcall(function()\n"
            "  local a, s = zorv.survey.artifact(), zorv.survey.autostart()\n" +
            body +
            "\nend))\n"
            "if not r[1] then result = 'error: ' .. tostring(r[2]) else\n"
            "  local parts = {}\n"
            "  for i = 2, r.n do parts[#parts + 1] = show(r[i]) end\n"
            "  result = table.concat(parts, ', ')\n"
            "end";
        // Errors raised by the body are caught by the `pcall` inside the script, so a failure here
        // means the script itself did not run through, for example because the body has a syntax
        // error. The different prefix keeps the two apart.
        const std::string failure = outcome(state, code);
        return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
    }

    // Returns a copy, so later scripts do not change a list already fetched. Callers that keep a
    // reference to a record must first store the returned vector in a variable.
    std::vector<SurveyAddition> additions() const {
        return handle.with([](ExtensionRun& run) { return run.result.additions; });
    }
    // Counts inside the run without copying the records, which matters when the limit test holds
    // 1020 of them with 64 KiB of text each.
    std::size_t addition_count() const {
        return handle.with([](ExtensionRun& run) { return run.result.additions.size(); });
    }
    // The running total that the run keeps for its records, compared with the additions limit
    // below.
    std::size_t additions_bytes() const {
        return handle.with([](ExtensionRun& run) { return run.additions_bytes; });
    }
};

TEST(SurveyItems, MethodsStoreTheirFirstArgumentAndReturnWhatIsStored) {
    ItemsState s;
    // Pairs of Lua body and expected text. A call without arguments clears the field, which then
    // reads nil for `params` and `location` but an empty string for the digests and 0 for the
    // size. An artifact has no location, so that call gives nil even with an argument. `2^32 + 5`
    // is a float in Lua but comes back as an integer, and 9.9 is cut to 9.
    const std::pair<const char*, const char*> cases[] = {
        {"return a:params('p')", "\"p\""},
        {"a:params('p') return a:params()", "nil"},
        {"return a:params(12), a:type(1.5)", "\"12\", \"1.5\""},
        {"return a:type('t', 'ignored', 3)", "\"t\""},
        {"return s:params('-x'), s:type('cron')", "\"-x\", \"cron\""},
        {"return s:location('crontab')", "\"crontab\""},
        {"s:location('crontab') return s:location()", "nil"},
        {"return a:location('here')", "nil"},
        {"a:md5('abc') return a:md5()", "\"\""},
        {"return a:md5('m'), a:sha1('x'), a:sha256('y'), a:fuzzy('3:a:b')", "\"m\", \"x\", \"y\", \"3:a:b\""},
        {"return s:sha1(), s:fuzzy('f')", "\"\", \"f\""},
        // Sizes are whole 64-bit values: an integer up to 2^63-1, a float past it.
        {"return a:size(2^32 + 5)", "integer 4294967301"},
        {"return a:size(5), a:size('7'), a:size(9.9), a:size()", "integer 5, integer 7, integer 9, integer 0"},
        {"return s:size(2^63)", "float 9.2233720368547758e+18"},
        {"return a:size(math.maxinteger)", "integer 9223372036854775807"},
        {"return a:size(-1)", "error: error converting Lua integer to u64 (out of range)"},
        {"return a:size(2^64)", "error: error converting Lua number to u64 (out of range)"},
        {"return a:size('-1')", "error: error converting Lua string to u64 (out of range)"},
        {"return a:size(5, 'x')",
         "error: error converting Lua string to u64 (expected number or string coercible to number)"},
        {"return a:size({})",
         "error: error converting Lua table to u64 (expected number or string coercible to number)"},
        // Every further argument is converted, extras included.
        {"return a:params('a', {})", "error: error converting Lua table to String (expected string or number)"},
        {"return a:params(nil)", "error: error converting Lua nil to String (expected string or number)"},
        {"return a:md5('\\255')",
         "error: error converting Lua string to &str (invalid utf-8 sequence of 1 bytes from index 0)"},
        {"return a:location({})", "error: error converting Lua table to String (expected string or number)"},
        // The object is checked first.
        {"return a.params('x')", "error: error converting Lua string to userdata"},
        {"return a.params()", "error: error converting Lua missing argument to userdata"},
        {"return a.params(io.stdout)", "error: userdata is not expected type"},
        // Dates: the time text and nil, or nil and the error.
        {"return a:executed('Tue, 01 Jun 2021 08:30:00 +0200')", "\"2021-06-01 06:30:00 UTC\", nil"},
        {"return a:modified('2021-06-01 08:30:00Z')", "\"2021-06-01 08:30:00 UTC\", nil"},
        {"return a:executed('2021-06-01T08:30:00+00:00')", "\"2021-06-01 08:30:00 UTC\", nil"},
        {"return a:executed('2021-06-01T08:30:00.250+01:00')", "\"2021-06-01 07:30:00.250 UTC\", nil"},
        {"return a:executed('2021-06-01T08:30:00Z')", "nil, \"Invalid date format\""},
        {"return a:modified('2021-02-30 00:00:00')", "nil, \"Invalid date format\""},
        {"return a:executed(string.rep('9', 10^6))", "nil, \"Invalid date format\""},
        {"return a:executed()", "nil, nil"},
        {"return a:executed(20210601)", "nil, \"Invalid date format\""},
        {"return s:executed('2021-06-01 08:30:00')", "nil, \"Not supported on this type\""},
        {"return s:modified()", "nil, \"Not supported on this type\""},
        {"return s:executed({})", "error: error converting Lua table to String (expected string or number)"},
        // Constructors convert their arguments as text and ignore them.
        {"return type(zorv.survey.artifact('a', 1, 2.5)), type(zorv.survey.autostart())", "\"userdata\", \"userdata\""},
        {"return zorv.survey.artifact('a', {})",
         "error: error converting Lua table to String (expected string or number)"},
        {"return zorv.survey.autostart(nil)", "error: error converting Lua nil to String (expected string or number)"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(s.results(body), expected) << body;
    // No case calls `add`, so creating and filling items must leave the run's list empty.
    EXPECT_TRUE(s.additions().empty());
}

// Compares whole records with expected ones built by hand, so a field changed by mistake shows up
// as well as one that was not stored.
TEST(SurveyItems, AddedRecordsHoldWhatTheMethodsStored) {
    // Has to be in place before the script creates its items and before the expected records are
    // built, and must last until both are done.
    support::testing::FixedNow clock(support::UtcTime::from_unix(CLOCK_START));
    ItemsState s;
    // In the two `pcall` lines the first argument is valid and a later one is not. Were the value
    // stored before all arguments are converted, `params` would become "other" and the size 1.
    // `s:executed` reports its error as a return value, so the script carries on.
    ASSERT_EQ(s.results(R"(
        a:params('-l') a:type('history') a:md5('m') a:sha1('s1') a:sha256('s2') a:fuzzy('3:f:g') a:size(2^32 + 5)
        a:executed('Tue, 01 Jun 2021 08:30:00 +0200') a:modified('2021-06-01 08:30:00')
        a:location('ignored') s:executed('2021-06-01 08:30:00')
        -- A failed conversion changes nothing; a failed date clears its field.
        pcall(a.params, a, 'other', {}) pcall(a.size, a, 1, -1)
        s:location('cron') s:params('x') s:executed('2021-06-01 08:30:00')
        zorv.survey.add(a) zorv.survey.add(s)
        a:modified('not a date') a:params()
        zorv.survey.add(a)
        return true)"),
              "true");
    SurveyArtifact first = SurveyArtifact::defaults();
    first.entry.params = "-l";
    first.entry.kind = "history";
    first.hashes.md5 = "m";
    first.hashes.sha1 = "s1";
    first.hashes.sha256 = "s2";
    first.hashes.ssdeep = "3:f:g";
    // This is 2^32 + 5, which would shrink to 5 if the size passed through 32 bits on its way.
    first.hashes.size = 4294967301u;
    // Both texts say 08:30, but this one carries +0200, so its stored time lies 7200 seconds
    // before the modified time.
    first.entry.executedOn = support::UtcTime::from_unix(1622529000);  // 2021-06-01T06:30:00Z
    first.entry.modifiedOn = support::UtcTime::from_unix(1622536200);  // 2021-06-01T08:30:00Z
    // Only place and params differ from the defaults: the rejected `executed` calls must leave no
    // trace in the record.
    SurveyAutoStart second = SurveyAutoStart::defaults();
    second.entry.place = "cron";
    second.entry.params = "x";
    // Copied once `first` is complete, then stripped of the two fields the script cleared between
    // the two adds of `a`.
    SurveyArtifact third = first;
    third.entry.modifiedOn.reset();
    third.entry.params.reset();

    const auto additions = s.additions();
    ASSERT_EQ(additions.size(), 3u);
    // Index 0 is the artifact alternative and 1 the autostart. These are asserts because
    // `std::get` throws on the wrong alternative.
    ASSERT_EQ(additions[0].index(), 0u);
    ASSERT_EQ(additions[1].index(), 1u);
    EXPECT_EQ(std::get<0>(additions[0]), first) << std::get<0>(additions[0]).write_json().value_or("");
    EXPECT_EQ(std::get<1>(additions[1]), second) << std::get<1>(additions[1]).write_json().value_or("");
    EXPECT_EQ(std::get<0>(additions[2]), third) << std::get<0>(additions[2]).write_json().value_or("");
    EXPECT_EQ(std::get<0>(additions[0]).entry.foundOn, support::UtcTime::from_unix(CLOCK_START));
}

// A record holds the item's values at the time of the call: "three" is set after the last add and
// appears nowhere. Adding the same item twice without a change gives two equal records, with no
// merging.
TEST(SurveyItems, EachAddFreezesOneCopy) {
    ItemsState s;
    ASSERT_EQ(s.results("a:params('one') zorv.survey.add(a) a:params('two') zorv.survey.add(a) zorv.survey.add(a)\n"
                        "a:params('three') return true"),
              "true");
    const auto additions = s.additions();
    ASSERT_EQ(additions.size(), 3u);
    EXPECT_EQ(std::get<0>(additions[0]).entry.params, "one");
    EXPECT_EQ(std::get<0>(additions[1]).entry.params, "two");
    EXPECT_EQ(std::get<0>(additions[2]).entry.params, "two");
}

TEST(SurveyItems, AddTakesOnlyAnItem) {
    ItemsState s;
    // Only the first argument decides: `add(nil, a)` fails although an item follows, and `add(a,
    // {}, nil)` succeeds because extras are not converted, unlike in the item methods. Calling
    // `__gc` by hand destroys the object while the script still holds it, and the next use must
    // raise an error.
    const std::pair<const char*, const char*> cases[] = {
        {"zorv.survey.add({})", "error: error converting Lua table to userdata"},
        {"zorv.survey.add()", "error: error converting Lua nil to userdata"},
        {"zorv.survey.add(nil, a)", "error: error converting Lua nil to userdata"},
        {"zorv.survey.add(5)", "error: error converting Lua integer to userdata"},
        {"zorv.survey.add('a')", "error: error converting Lua string to userdata"},
        {"zorv.survey.add(io.stdout)", "error: userdata is not expected type"},
        // Another type of ours: the run handle behind a run-bound function.
        {"zorv.survey.add(select(2, debug.getupvalue(zorv.out, 1)))", "error: userdata is not expected type"},
        // A listed file is an object of the API too, of another type.
        {"zorv.survey.add(zorv.fs.ls('/')[1])", "error: userdata is not expected type"},
        {"getmetatable(a).__gc(a) zorv.survey.add(a)", "error: userdata has been destroyed"},
        {"zorv.survey.add(a, {}, nil) return true", "true"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(s.results(body), expected) << body;
    // The one record comes from the last case, so the rejected calls before it added nothing.
    EXPECT_EQ(s.additions().size(), 1u);
}

TEST(SurveyItems, AddsStopAtTheLimitAndKeepTheEarlierOnes) {
    ItemsState s;
    // Each add counts 256 + 65536 bytes: 1020 fit in 64 MiB.
    EXPECT_EQ(s.results("a:params(string.rep('x', 65536))\n"
                        "local n = 0\n"
                        "local ok, e = pcall(function() for i = 1, 10^6 do zorv.survey.add(a) n = n + 1 end end)\n"
                        "return ok, n, tostring(e)"),
              "false, integer 1020, \"runtime error: survey additions limit of 67108864 bytes reached\"");
    // `n` grows only after `add` returns, so the call that raised is not counted. 1020 records of
    // 65792 bytes make 67107840, which leaves 1024 bytes under the limit, too few for another such
    // item.
    EXPECT_EQ(s.addition_count(), 1020u);
    // The refused add must not have been charged, or the total would stand one item higher.
    EXPECT_EQ(s.additions_bytes(), 1020u * (256 + 65536));
    // What is left still takes a smaller item.
    EXPECT_EQ(s.results("zorv.survey.add(s) return true"), "true");
    // An autostart without texts fits into the remaining 1024 bytes, so reaching the limit does
    // not close the list for good.
    EXPECT_EQ(s.addition_count(), 1021u);
    // Looks at the last record inside the run to avoid copying all 1021, and expects index 1, the
    // autostart.
    EXPECT_EQ(s.handle.with([](ExtensionRun& run) { return run.result.additions.back().index(); }), 1u);
}

TEST(SurveyItems, TextsAreChargedToTheStateAndGivenBack) {
    {
        // An item holding a 4 MiB text is charged for it until the text goes.
        ItemsState s;
        // Reads the state's counter afresh at each call. The differences below are unsigned, so a
        // reading under `before` would wrap to a huge number.
        auto used = [&] { return s.state.control().memory_used; };
        // Collects first, so that garbage left from setting up the state is not part of the
        // baseline.
        ASSERT_EQ(outcome(s.state, "collectgarbage()"), "");
        const std::size_t before = used();
        // `keep` is a global, so the item survives the collection, while the Lua string made by
        // `string.rep` does not. What remains is the charge for the item's own text.
        ASSERT_EQ(outcome(s.state, "keep = zorv.survey.artifact() keep:params(string.rep('x', 4 * 2^20))\n"
                                   "collectgarbage()"),
                  "");
        // The lower bound shows that the text is charged at all. The upper one, 64 KiB above 4
        // MiB, shows that it is charged once and not a second time for the collected Lua string.
        EXPECT_GE(used() - before, std::size_t{4} << 20);
        EXPECT_LT(used() - before, (std::size_t{4} << 20) + 65536);
        // Clears the text but leaves the item alive, so the charge has to go with the text and not
        // wait for the item to be collected.
        ASSERT_EQ(outcome(s.state, "keep:params() collectgarbage()"), "");
        EXPECT_LT(used() - before, std::size_t{65536});
    }
    {
        // 64 items of 1 MiB, one at a time: fits only when a collected item gives its charge back.
        ItemsState s({.memory_cap = 32u << 20});
        // The texts come to 64 MiB in total against a cap of 32 MiB. `it = nil` is needed before
        // the collection, because the local would otherwise keep its item reachable.
        EXPECT_EQ(s.results("for i = 1, 64 do\n"
                            "  local it = zorv.survey.autostart() it:location(string.rep('x', 2^20))\n"
                            "  it = nil collectgarbage()\n"
                            "end return true"),
                  "true");
        EXPECT_LT(s.state.control().memory_used, std::size_t{8} << 20);
    }
}

// "digest  path" of a host tool.
std::string tool_digest(const std::string& tool, const std::string& path) {
    // The `--` ends the options, so a path starting with a dash is still taken as a file.
    auto out = support::run_command({tool, "--", path});
    // The text returned on failure cannot equal a digest, so the comparison fails and names the
    // tool.
    if (!out || out->exit_code() != 0) return "(" + tool + " failed)";
    return out->out.substr(0, out->out.find(' '));
}

TEST(SurveyItems, ExeHashesTheFileAsTheToolsDo) {
    support::testing::TempDir dir;
    const std::string content = "hello, hash\n";
    const auto file = dir.write("data.bin", content);
    ItemsState s;
    CaptureLog log;
    // Both paths share one state, so records add up: `back()` is the one from this pass, and
    // `front()` stays that of data.bin for the entropy check after the loop.
    for (const std::string& path : {file.native(), std::string("/bin/ls")}) {
        SCOPED_TRACE(path);
        // The path is pasted between single quotes in Lua code, so it must contain no quote or
        // backslash.
        EXPECT_EQ(s.results("local stored = a:exe('" + path + "') zorv.survey.add(a) return stored"),
                  "\"" + path + "\"");
        const auto additions = s.additions();
        const auto& hashes = std::get<0>(additions.back()).hashes;
        EXPECT_EQ(hashes.md5, tool_digest("md5sum", path));
        EXPECT_EQ(hashes.sha1, tool_digest("sha1sum", path));
        EXPECT_EQ(hashes.sha256, tool_digest("sha256sum", path));
        EXPECT_EQ(hashes.size, std::filesystem::file_size(path));
        EXPECT_EQ(std::get<0>(additions.back()).entry.path, path);
    }
    EXPECT_TRUE(log.records().empty());

    const auto additions = s.additions();
    // The first record belongs to data.bin, whose 12 bytes are known here.
    const auto& hashes = std::get<0>(additions.front()).hashes;
    // Shannon entropy of the content, bits per byte.
    std::map<char, double> counts;
    for (const char c : content) counts[c] += 1;
    double entropy = 0;
    // `n` is a double, so the division keeps its fraction. In the 12 bytes `h` occurs three times,
    // `l` twice and seven others once, which gives about 0.5 + 0.43 + 2.09 = 3.02 bits.
    for (const auto& [c, n] : counts) entropy -= n / content.size() * std::log2(n / content.size());
    EXPECT_NEAR(hashes.entropy, entropy, 1e-9);
    EXPECT_FALSE(hashes.error.has_value());
    // An ssdeep hash begins with its block size, and 3 is the smallest, used for content as short
    // as this.
    EXPECT_THAT(hashes.ssdeep, ::testing::StartsWith("3:"));
}

TEST(SurveyItems, ExeThatCannotHashLogsKeepsTheDigestsAndThePath) {
    support::testing::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
    // the file type has to be noticed without waiting for data.
    const std::string fifo = (dir / "fifo").native();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        std::string path_expression;  // Lua
        std::string log;
    };
    // `/dev/zero` never ends, so reading it to the end would not return. In the last case Lua
    // turns `\0` into a NUL byte: a path cut off there would name `/bin/ls` and be hashed without
    // an error.
    const Case cases[] = {
        {"'" + (dir / "missing").native() + "'", "Cannot get file hashes: No such file or directory (os error 2)"},
        {"'" + fifo + "'", "Cannot get file hashes: Not a regular file"},
        {"'/dev/zero'", "Cannot get file hashes: Not a regular file"},
        {"'" + dir.path().native() + "'", "Cannot get file hashes: Is a directory (os error 21)"},
        {"'/bin/ls\\0x'", "Cannot get file hashes: path contains a NUL byte"},
    };
    ItemsState s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_expression);
        CaptureLog log;
        // The digest and size are set before `exe`, so the checks can tell values left alone from
        // values reset. The path is compared inside Lua, where strings may contain a NUL byte.
        EXPECT_EQ(s.results("a:md5('kept') a:size(3)\n"
                            "local p = " + c.path_expression + "\n"
                            "local same = a:exe(p) == p\n"
                            "zorv.survey.add(a) return same"),
                  "true");
        const auto records = log.records();
        // The capture is new for each case, so exactly one message per failed call is expected.
        // The assert also guards the access to `records[0]`.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, support::log::Level::Error);
        EXPECT_EQ(records[0].target, "agent_types::extensions::addition");
        EXPECT_EQ(records[0].message, c.log);
        const auto additions = s.additions();
        const auto& added = std::get<0>(additions.back());
        EXPECT_EQ(added.hashes.md5, "kept");
        EXPECT_EQ(added.hashes.size, 3u);
        // Never set by the script, so it must still be empty: a failed call leaves no partial
        // result.
        EXPECT_EQ(added.hashes.sha1, "");
        ASSERT_TRUE(added.entry.path.has_value());
    }
    // The last case is the one with the NUL byte. The explicit length of 9 (seven characters, the
    // NUL and `x`) is needed because the literal would otherwise end at the NUL.
    EXPECT_EQ(std::get<0>(s.additions().back()).entry.path->native(), std::string("/bin/ls\0x", 9));
    // Without an argument the path is cleared and nothing is hashed.
    CaptureLog log;
    EXPECT_EQ(s.results("a:exe('/bin/ls') local cleared = a:exe() zorv.survey.add(a) return cleared"), "nil");
    EXPECT_TRUE(log.records().empty());
    const auto additions = s.additions();
    EXPECT_FALSE(std::get<0>(additions.back()).entry.path.has_value());
    // Clearing the path does not clear the digests: those of the earlier `/bin/ls` call are still
    // in the record.
    EXPECT_EQ(std::get<0>(additions.back()).hashes.md5, tool_digest("md5sum", "/bin/ls"));
}

}  // namespace survey_items_test
