// zorv.yara: compiling gathered rule texts (joined, error texts, zero bytes,
// includes through our callback), the kept rules and the library's counted
// set-up, file scans (refused kinds, procfs files, the size-0 limit), the
// result-code texts, and the methods' argument and object checks.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/tests/extra_test_support.hpp"
#include "response/yara_library.hpp"
#include "support/testing/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace extra_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using support::testing::TempDir;

// A Lua long-string literal of `text` (any bytes but "]==]").
std::string lua_long(const std::string& text) { return "[==[" + text + "]==]"; }

// A Lua string literal of `path`.
std::string yara_quoted(const fs::path& path) {
    std::string out = "\"";
    for (const char c : path.string()) {
        // A path such as a"b becomes "a\"b". Other characters pass unchanged, so the path must not
        // hold a newline, which a quoted Lua string does not accept.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Defines `show(t, e)`: "{a,b} | nil" for a match list, "nil | <text>" otherwise.
constexpr const char* SHOW =
    "local function show(t, e)\n"
    "  if t == nil then return 'nil | ' .. tostring(e) end\n"
    "  return '{' .. table.concat(t, ',') .. '} | ' .. tostring(e)\n"
    "end\n";

// show() of `call` (a method call on `y`) after adding each of `rules`.
std::string scanned(response::LuaState& state, const std::vector<std::string>& rules, const std::string& call) {
    // The call is pasted in as Lua source and has to use the name y. That y is local to the
    // script, so it neither replaces nor reads the global y that some tests keep between scripts.
    std::string code = SHOW;
    code += "local y = zorv.yara.new()\n";
    for (const auto& rule : rules) code += "y:add_rule(" + lua_long(rule) + ")\n";
    code += "result = show(" + call + ")\n";
    const std::string failure = outcome(state, code);
    // The global is read only after a clean run, since an earlier script on the same state may
    // have left its own result there.
    return failure.empty() ? global_text(state, "result") : "script failed: " + failure;
}

std::string scan_of(response::LuaState& state, const std::vector<std::string>& rules, const fs::path& path) {
    return scanned(state, rules, "y:scan(" + yara_quoted(path) + ")");
}

// GoogleTest builds a new object for each test, so no test sees another's globals or files. Within
// one test all scripts share the state, which the tests that keep a global y rely on.
class YaraRules : public ::testing::Test {
protected:
    response::LuaState state = api_state();
    TempDir tmp;
    // Has to be declared after tmp, because members are initialised in that order. The 16 bytes
    // contain "hello" and "world" and no zero byte, which the rules below count on.
    fs::path hello = tmp.write("hello.txt", "say hello world\n");
};

TEST_F(YaraRules, GroupHoldsNewAndObjectHasItsMethods) {
    EXPECT_EQ(eval(state, "type(zorv.yara.new)"), "function");
    // The count of 1 shows that new is the group's only entry; add_rule and the two scans are
    // reached through the object alone.
    EXPECT_EQ(eval(state, "(function() local n = 0 for _ in pairs(zorv.yara) do n = n + 1 end return n end)()"), "1");
    for (const char* method : {"add_rule", "scan", "scan_process"}) {
        EXPECT_EQ(eval(state, std::string("type(zorv.yara.new().") + method + ")"), "function") << method;
    }
    // select('#', ...) counts the returned values, so "0" means that add_rule returns nothing at
    // all, not even a nil.
    EXPECT_EQ(eval(state, "select('#', zorv.yara.new():add_rule('rule a { condition: true }'))"), "0");
}

TEST_F(YaraRules, FreshObjectScansEmptyRuleSet) {
    // Without any add_rule there is still an empty source to compile, and the outcome is an empty
    // list, not nil with an error.
    EXPECT_EQ(scan_of(state, {}, hello), "{} | nil");
}

TEST_F(YaraRules, MatchesInReportOrderAndPrivateRulesLeftOut) {
    const std::string rules = "rule first { strings: $a = \"hello\" condition: $a }\n"
                              "private rule hidden { condition: true }\n"
                              "rule missing { strings: $a = \"absent\" condition: $a }\n"
                              "rule third { condition: hidden and filesize > 3 }";
    // third holds only if the private rule was evaluated as true, so its presence shows that
    // hidden took part although it is not listed. missing is left out because its string does not
    // occur.
    EXPECT_EQ(scan_of(state, {rules}, hello), "{first,third} | nil");
}

TEST_F(YaraRules, TextsJoinedWithOneNewlineIntoOneSource) {
    // The second text's error line counts the first text's lines and the
    // joining newline; a rule of the first text is visible to the second.
    EXPECT_EQ(scan_of(state, {"rule a { condition: true }", "rule b { condition: a }"}, hello), "{a,b} | nil");
    EXPECT_EQ(scan_of(state, {"rule a {\ncondition: true }", "rule b { condition: trueX }"}, hello),
              "nil | Compile error at line 3: undefined identifier \"trueX\"\n");
}

TEST_F(YaraRules, CompileErrorTexts) {
    // expected is the whole text that show gives. Each message ends in its own newline, so a case
    // with two errors holds two lines.
    struct Case {
        std::vector<std::string> rules;
        std::string expected;
    };
    const Case cases[] = {
        {{"rule a { condition: true }", "rule b { condition: trueX }"},
         "nil | Compile error at line 2: undefined identifier \"trueX\"\n"},
        {{"rule a { condition: true }", "rule a { condition: false }"},
         "nil | Compile error at line 2: duplicated identifier \"a\"\n"},
        // The compiler goes on after an error and reports later ones too.
        {{"rule a { condition: x1 }\nrule b { condition: x2 }"},
         "nil | Compile error at line 1: undefined identifier \"x1\"\n"
         "Compile error at line 2: undefined identifier \"x2\"\n"},
        {{"rule a { condition: true }", "rule b { condition: true"}, "nil | Compile error at line 0: syntax error\n"},
    };
    // Every case gets a fresh object from scan_of, so the rules of one case cannot clash with
    // those of the next, although most of them define a rule a.
    for (const auto& c : cases) EXPECT_EQ(scan_of(state, c.rules, hello), c.expected) << c.rules.back();
}

TEST_F(YaraRules, WarningsDroppedAfterSuccessKeptWithAnError) {
    // A string that slows scanning gives a warning.
    const std::string slow = "rule slow { strings: $a = { 00 ?? } condition: $a }";
    // Nothing matches because the file has no zero byte. The list comes back with a nil error, so
    // the warning is gone once compiling succeeds.
    EXPECT_EQ(scan_of(state, {slow}, hello), "{} | nil");
    const std::string both = scan_of(state, {slow, "rule b { condition: nope }"}, hello);
    EXPECT_THAT(both, StartsWith("nil | Compile warning at line 1: "));
    EXPECT_THAT(both, HasSubstr("\nCompile error at line 2: undefined identifier \"nope\"\n"));
}

TEST_F(YaraRules, ZeroByteInRuleTextGivesItsLineInTheJoinedText) {
    std::string code = SHOW;
    code += "local y = zorv.yara.new()\n"
            "y:add_rule('rule a { condition: true }')\n"
            "y:add_rule('rule b {\\n condition: \\0 true }')\n"
            "result = show(y:scan(" + yara_quoted(hello) + "))";
    ASSERT_EQ(outcome(state, code), "");
    EXPECT_EQ(global_text(state, "result"), "nil | Compile error at line 3: zero byte in rule text\n");
}

TEST_F(YaraRules, FailedCompileKeepsTextsAndGivesSameTextAgain) {
    std::string code = SHOW;
    // Both scans use one object. Had the failed compile dropped the gathered text, the second scan
    // would run with no rules and give "{} | nil" instead of the same error.
    code += "local y = zorv.yara.new()\n"
            "y:add_rule('rule a { condition: nope }')\n"
            "local one = show(y:scan(" + yara_quoted(hello) + "))\n"
            "local two = show(y:scan(" + yara_quoted(hello) + "))\n"
            "result = tostring(one == two) .. ' ' .. two";
    ASSERT_EQ(outcome(state, code), "");
    EXPECT_EQ(global_text(state, "result"), "true nil | Compile error at line 1: undefined identifier \"nope\"\n");
}

TEST_F(YaraRules, KeptRulesHoldOneLibraryCountUntilAddRuleOrCollection) {
    // Later counts are compared with this starting value, so holds that existed before the test do
    // not matter.
    const std::size_t before = response::yara::library_holds();
    // y is a global here so that the object, and the rules it keeps, outlive this script and can
    // be used by the ones that follow.
    ASSERT_EQ(outcome(state, "y = zorv.yara.new()\ny:add_rule('rule a { condition: true }')\n"
                             "assert(#y:scan(" + yara_quoted(hello) + ") == 1)"),
              "");
    EXPECT_EQ(response::yara::library_holds(), before + 1);
    // A second scan uses the kept rules: no second count.
    ASSERT_EQ(outcome(state, "assert(#y:scan(" + yara_quoted(hello) + ") == 1)"), "");
    EXPECT_EQ(response::yara::library_holds(), before + 1);
    ASSERT_EQ(outcome(state, "y:add_rule('rule b { condition: true }')"), "");
    // The count falls as soon as a text is added, not at the next scan: the kept rules no longer
    // fit the gathered texts.
    EXPECT_EQ(response::yara::library_holds(), before);
    // The new text counts at the next scan.
    ASSERT_EQ(outcome(state, "assert(#y:scan(" + yara_quoted(hello) + ") == 2)"), "");
    EXPECT_EQ(response::yara::library_holds(), before + 1);
    // Dropping the last reference lets the collector finalise the object, which gives its hold
    // back. An explicit full collection is needed, as Lua would otherwise do this at a time of its
    // own choosing.
    ASSERT_EQ(outcome(state, "y = nil collectgarbage() collectgarbage()"), "");
    EXPECT_EQ(response::yara::library_holds(), before);
    // A failed compile keeps nothing.
    EXPECT_THAT(scan_of(state, {"rule a { condition: nope }"}, hello), StartsWith("nil | Compile error"));
    EXPECT_EQ(response::yara::library_holds(), before);
}

TEST_F(YaraRules, FileScanOpenFailures) {
    const fs::path fifo = tmp / "fifo";
    // The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
    // giving the refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> rules = {"rule a { condition: true }"};
    EXPECT_EQ(scan_of(state, rules, fifo), "nil | Error while opening scan file: Not a regular file");
    EXPECT_EQ(scan_of(state, rules, "/dev/zero"), "nil | Error while opening scan file: Not a regular file");
    // A directory gets a different text from the FIFO and the device: the one that result_text
    // gives for code 3.
    EXPECT_EQ(scan_of(state, rules, tmp.path()), "nil | File could not be opened");
    EXPECT_EQ(scan_of(state, rules, tmp / "missing"),
              "nil | Error while opening scan file: No such file or directory (os error 2)");
}

TEST_F(YaraRules, ProcfsFileWithSizeZeroIsReadToItsEnd) {
    // /proc/self is the test process itself, as the scan runs inside it. Its status file has text
    // although stat reports size 0, so a scan that believed stat would find no "Name:".
    EXPECT_EQ(scan_of(state, {"rule status { strings: $a = \"Name:\" condition: $a }"}, "/proc/self/status"),
              "{status} | nil");
    // filesize is what was read, not the 0 that stat reports.
    EXPECT_EQ(scan_of(state, {"rule sized { condition: filesize > 10 }"}, "/proc/self/status"), "{sized} | nil");
    // A size-0 file that cannot be read to its end (address 0 of mem gives EIO).
    EXPECT_EQ(scan_of(state, {"rule a { condition: true }"}, "/proc/self/mem"),
              "nil | File could not be mapped into memory");
}

TEST_F(YaraRules, EmptyRegularFileScans) {
    // mmap refuses a length of zero, so an empty file cannot be scanned through a plain mapping.
    // It has to count as readable data of length 0, not as a failure.
    const fs::path empty = tmp.write("empty", "");
    EXPECT_EQ(scan_of(state, {"rule e { condition: filesize == 0 }"}, empty), "{e} | nil");
}

TEST_F(YaraRules, MethodArgumentsAndObjectChecks) {
    EXPECT_EQ(raised(state, "zorv.yara.new():add_rule()"),
              "error converting Lua nil to String (expected string or number)");
    EXPECT_EQ(raised(state, "zorv.yara.new():scan({})"),
              "error converting Lua table to String (expected string or number)");
    // 2147483648 is 2^31, one more than the largest 32-bit signed value, so it is refused while
    // the argument is converted and no process is looked up.
    EXPECT_EQ(raised(state, "zorv.yara.new():scan_process(2147483648)"),
              "error converting Lua integer to i32 (out of range)");
    // The ^ operator yields a float in Lua even for whole results, so the same value is reported
    // as a number and not as an integer.
    EXPECT_EQ(raised(state, "zorv.yara.new():scan_process(2^31)"), "error converting Lua number to i32 (out of range)");
    // Called with a dot, the method takes 'x' as its object. The next case passes nothing at all,
    // and the text tells a missing argument from one of the wrong type.
    EXPECT_EQ(raised(state, "zorv.yara.new().scan('x')"), "error converting Lua string to userdata");
    EXPECT_EQ(raised(state, "local y = zorv.yara.new() y.scan()"), "error converting Lua missing argument to userdata");
    // io.stdout is a userdata as well, so it passes the check for the kind of value and is stopped
    // by the one for the object's own type.
    EXPECT_EQ(raised(state, "local y = zorv.yara.new() y.scan(io.stdout, 'x')"), "userdata is not expected type");
}

TEST_F(YaraRules, ScanProcessAttachFailures) {
    // 2147483647 is the largest value the argument accepts and lies above any pid Linux hands out,
    // so it gets through the conversion and fails at attaching.
    for (const char* pid : {"0", "-1", "2147483647"}) {
        EXPECT_EQ(scanned(state, {"rule a { condition: true }"}, std::string("y:scan_process(") + pid + ")"),
                  "nil | Could not attach to process")
            << pid;
    }
}

TEST(YaraResultTexts, NamedCodesAndTheRest) {
    using response::yara::result_text;
    // The codes are written as plain numbers, so a changed mapping shows up here. Scripts see
    // these texts word for word, the spelling "Timeouted" included.
    EXPECT_EQ(result_text(1), "Insufficient memory to complete the operation");
    EXPECT_EQ(result_text(2), "Could not attach to process");
    EXPECT_EQ(result_text(3), "File could not be opened");
    EXPECT_EQ(result_text(4), "File could not be mapped into memory");
    EXPECT_EQ(result_text(6), "File is not a valid rules file");
    EXPECT_EQ(result_text(7), "Rule file is corrupt");
    EXPECT_EQ(result_text(8), "Rule file version is not supported");
    EXPECT_EQ(result_text(11), "Syntax error in rule");
    EXPECT_EQ(result_text(26), "Timeouted during scan");
    EXPECT_EQ(result_text(28), "Callback returned an error");
    EXPECT_EQ(result_text(30), "Too many matches");
    EXPECT_EQ(result_text(31), "Internal fatal error");
    // The list mixes gaps between the named codes, such as 5, 9 and 27, with values beyond them
    // and a negative one. All have to end in the same fallback text.
    for (const int other : {5, 9, 27, 47, 63, 1000, -1}) EXPECT_EQ(result_text(other), "Unknown Yara error") << other;
}

}  // namespace

namespace {

// Reuses the state, tmp and hello of YaraRules and adds a helper. Tests registered for the base
// class are not run again for this one.
class YaraIncludes : public YaraRules {
protected:
    // The newline ends the directive, so a file written from this text can go on with further
    // lines.
    std::string include_of(const fs::path& path) { return "include " + yara_quoted(path) + "\n"; }
};

TEST_F(YaraIncludes, IncludedRulesJoinTheSource) {
    const fs::path dir = tmp / "rules";
    tmp.write("rules/inner.yar", "rule inner { strings: $a = \"world\" condition: $a }\n");
    // A relative name resolves in the including file's directory.
    const fs::path outer = tmp.write("rules/outer.yar", "include \"inner.yar\"\nrule outer { condition: inner }\n");
    // inner comes first because its text takes the place of the include line, which stands before
    // outer. outer matches only if inner was found and holds.
    EXPECT_EQ(scan_of(state, {include_of(outer)}, hello), "{inner,outer} | nil");
}

TEST_F(YaraIncludes, ErrorInIncludedFileNamesIt) {
    const fs::path bad = tmp.write("bad.yar", "rule ok { condition: true }\nrule bad { condition: nope }\n");
    EXPECT_EQ(scan_of(state, {include_of(bad)}, hello),
              "nil | Compile error in " + bad.string() + " at line 2: undefined identifier \"nope\"\n");
}

TEST_F(YaraIncludes, RefusedIncludesGiveTheCallbackText) {
    const fs::path fifo = tmp / "fifo.yar";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = tmp / "big.yar";
    {
        const auto file = tmp.write("big.yar", "");
        // Growing the file with truncate gives it a size of 104857600 bytes without writing them,
        // so the case costs hardly any time or disk space.
        ASSERT_EQ(::truncate(file.c_str(), 100ll << 20), 0);
    }
    // The length is given because a string built from the literal alone would stop at the zero
    // byte. The rule has 26 characters, and the zero byte is the 27th.
    const fs::path zero = tmp.write("zero.yar", std::string("rule z { condition: true }\0", 27));
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), tmp / "missing.yar", big, zero}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(scan_of(state, {"rule a { condition: true }", include_of(path)}, hello),
                  "nil | Compile error at line 2: callback failed to provide include resource: " + path.string() +
                      "\n")
            << path;
        // A blocking open of the FIFO or an attempt to read /dev/zero to its end would not finish,
        // so the time is bounded as well as the text.
        EXPECT_LT(seconds_since(start), 10.0) << path;
    }
}

TEST_F(YaraIncludes, CircularAndTooDeepIncludesGiveTheLibraryTexts) {
    // The library's own checks leak its lexer buffers; ours give its texts
    // (the sanitizer pass fails on a leak).
    const fs::path self_path = tmp / "self.yar";
    tmp.write("self.yar", "rule s { condition: true }\n" + include_of(self_path));
    EXPECT_EQ(scan_of(state, {include_of(self_path)}, hello),
              "nil | Compile error in " + self_path.string() + " at line 2: includes circular reference\n");

    tmp.write("a.yar", include_of(tmp / "b.yar"));
    tmp.write("b.yar", include_of(tmp / "a.yar"));
    EXPECT_EQ(scan_of(state, {include_of(tmp / "a.yar")}, hello),
              "nil | Compile error in " + (tmp / "b.yar").string() + " at line 1: includes circular reference\n");

    // d0 includes d1 ... d20 includes d21: the library allows 16 files on its stack.
    // (Names built by appending: g++ 12 warns falsely on "d" + std::to_string(i).)
    const auto chain_file = [](int i) {
        std::string name = "d";
        name += std::to_string(i);
        name += ".yar";
        return name;
    };
    for (int i = 0; i <= 20; ++i) tmp.write(chain_file(i), include_of(tmp / chain_file(i + 1)));
    tmp.write("d21.yar", "rule deep { condition: true }\n");
    EXPECT_EQ(scan_of(state, {include_of(tmp / "d0.yar")}, hello),
              "nil | Compile error in " + (tmp / "d15.yar").string() + " at line 1: includes depth exceeded\n");
    // Within the limit, a chain compiles.
    EXPECT_EQ(scan_of(state, {include_of(tmp / "d8.yar")}, hello), "{deep} | nil");
}

TEST_F(YaraIncludes, RulesWithAnIncludeAreCompiledForEachScan) {
    const fs::path inner = tmp.write("inner.yar", "rule before { condition: true }\n");
    const std::size_t before = response::yara::library_holds();
    ASSERT_EQ(outcome(state, "y = zorv.yara.new()\ny:add_rule(" + lua_long(include_of(inner)) + ")\n"
                             "first = y:scan(" + yara_quoted(hello) + ")[1]"),
              "");
    EXPECT_EQ(global_text(state, "first"), "before");
    EXPECT_EQ(response::yara::library_holds(), before);  // nothing kept
    // The file changes between two scans of the same object with no add_rule in between. Kept
    // rules would still report "before", so the name "after" proves a new compile.
    tmp.write("inner.yar", "rule after { condition: true }\n");
    ASSERT_EQ(outcome(state, "second = y:scan(" + yara_quoted(hello) + ")[1]"), "");
    EXPECT_EQ(global_text(state, "second"), "after");
}

TEST(YaraCompile, IncludesRefusedWhenAskedTo) {
    TempDir tmp;
    const fs::path inner = tmp.write("inner.yar", "rule inner { condition: true }\n");
    // Calls the compiler directly, without a Lua state. The file exists and its rule is valid, so
    // the refusal comes from the mode alone; its text is the one an unreadable include gives.
    const auto compiled = response::yara::compile_rules("include \"" + inner.string() + "\"",
                                                        response::yara::Includes::Refused);
    ASSERT_FALSE(compiled);
    EXPECT_EQ(compiled.error(),
              "Compile error at line 1: callback failed to provide include resource: " + inner.string() + "\n");
}

}  // namespace
