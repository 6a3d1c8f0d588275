/*
 * Checks how an extension definition starts from its defaults, is loaded from a script file and is
 * written out as JSON. Most cases take the default object, change a few members and compare the
 * whole object or its exact JSON text, so the order of the keys is pinned too. File cases work in
 * a temporary directory, and failures are matched on both their display text and their error type.
 */
#include "agent_types/extensions/definition.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/io_error.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace {

using agent_types::extensions::ExtensionDefinition;
using support::testing::IsOk;
using support::testing::TempDir;

// The writer appends to out by reference, so finish() has to run before the string is returned. A
// failed finish is recorded as a test failure, but the text written so far still comes back.
std::string json_of(const auto& value) {
    std::string out;
    support::JsonWriter w(out);
    value.write_json(w);
    EXPECT_THAT(w.finish(), IsOk());
    return out;
}

TEST(ExtensionDefinition, Defaults) {
    auto d = ExtensionDefinition::defaults();
    EXPECT_EQ(d.id, std::nullopt);
    EXPECT_EQ(d.extensionId, std::nullopt);
    EXPECT_EQ(d.name, "Unknown");
    EXPECT_EQ(d.type, "Collection");
    EXPECT_EQ(d.body, std::nullopt);
    EXPECT_EQ(d.args, std::nullopt);
    EXPECT_EQ(d.globals, std::nullopt);
    EXPECT_EQ(json_of(d),
              R"({"id":null,"extensionId":null,"name":"Unknown","type":"Collection","body":null,)"
              R"("args":null,"globals":null})");
}

TEST(ExtensionDefinition, FromFileUsesTheFileNameAsIdAndItsTextAsBody) {
    TempDir dir;
    // \xc3\xa9 is the UTF-8 form of é. The body must keep those two bytes, and the JSON shows them
    // unescaped while quotes and newlines are escaped.
    const std::string script = "-- check\nprint(\"h\xc3\xa9llo\")\n";
    auto path = dir.write("opt/ext/check.lua", script);
    auto d = ExtensionDefinition::from_file(path);
    ASSERT_THAT(d, IsOk());
    auto expected = ExtensionDefinition::defaults();
    expected.id = "check.lua";
    expected.extensionId = "check.lua";
    expected.body = script;
    EXPECT_EQ(*d, expected);
    EXPECT_EQ(json_of(*d),
              R"({"id":"check.lua","extensionId":"check.lua","name":"Unknown","type":"Collection",)"
              R"("body":"-- check\nprint(\"héllo\")\n","args":null,"globals":null})");
}

TEST(ExtensionDefinition, FromFileOfAnEmptyFileHasAnEmptyBody) {
    TempDir dir;
    // An empty file gives an empty string, which stays distinct from the nullopt body of the
    // defaults.
    auto d = ExtensionDefinition::from_file(dir.write("empty.lua", ""));
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(d->body, "");
}

TEST(ExtensionDefinition, LabelIsTheLastComponent) {
    struct Case {
        std::string path;
        std::string label;
    };
    // A trailing slash or "." is skipped, while ".." names nothing. Invalid UTF-8 matters only in
    // the last component: "/opt/\xff/ok.lua" still gives "ok.lua".
    const Case cases[] = {
        {"/opt/ext/check.lua", "check.lua"},
        {"check.lua", "check.lua"},
        {"/opt/ext/", "ext"},
        {"/opt/ext/.", "ext"},
        {"/opt/ext/..", "unknown"},
        {"..", "unknown"},
        {"/", "unknown"},
        {"", "unknown"},
        {"/opt/ext/bad\xff.lua", "unknown"},
        {"/opt/\xff/ok.lua", "ok.lua"},
        {"/opt/ext/\xc3\xa9t\xc3\xa9.lua", "\xc3\xa9t\xc3\xa9.lua"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_types::extensions::extension_label(c.path), c.label) << c.path;
}

TEST(ExtensionDefinition, FromFileErrors) {
    TempDir dir;
    auto not_utf8 = dir.write("bad.lua", "print('\xff')");
    // A plain blocking open of a FIFO for reading waits until some process opens it for writing,
    // and nothing here does.
    auto fifo = dir / "fifo.lua";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::filesystem::path path;
        std::string display;
    };
    const Case cases[] = {
        {not_utf8, "stream did not contain valid UTF-8"},
        {dir / "missing.lua", "No such file or directory (os error 2)"},
        {dir.path(), "Is a directory (os error 21)"},
        {fifo, "Not a regular file"},  // refused at once, not waited on
        {"/dev/null", "Not a regular file"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto d = ExtensionDefinition::from_file(c.path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
        // Must stop the test here, because error() may not be called on a result that holds a
        // value.
        ASSERT_FALSE(d.has_value()) << c.path;
        EXPECT_EQ(d.error().display(), c.display) << c.path;
        EXPECT_TRUE(d.error().is<support::IoError>()) << c.path;
    }
}

TEST(ExtensionDefinition, JsonArgsAndGlobalsAreWrittenAsValues) {
    auto d = ExtensionDefinition::defaults();
    d.type.reset();
    // The keys are given as b, a but expected as a, b, since nlohmann::json keeps object keys
    // sorted.
    d.args = nlohmann::json::parse(R"({"b":[1,-2,3.5],"a":"x"})");
    d.globals = nlohmann::json::array();
    EXPECT_EQ(json_of(d),
              R"({"id":null,"extensionId":null,"name":"Unknown","type":null,"body":null,)"
              R"("args":{"a":"x","b":[1,-2,3.5]},"globals":[]})");
}

}  // namespace
