// Reading stored items back: round trips of every written line, and the
// reader's error texts.
#include <cmath>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_types/survey/readers.hpp"
#include "support/testing/expected_matchers.hpp"

using namespace agent_types::survey;
using agent_types::json::parse;
using support::testing::IsOk;

namespace {

// A time from Unix seconds and nanoseconds. The value 1641232510 used below is
// 2022-01-03T17:55:10Z.
support::UtcTime t(std::int64_t s, std::uint32_t ns = 0) { return support::UtcTime::from_unix(s, ns); }

// A process record with values that a careless writer or reader would damage: integers at their
// upper limit, nested quotes, control characters, text outside ASCII and very small time
// fractions. The id is left unset because it is not written and could not survive a round trip.
process::SurveyProcess full_process() {
    process::SurveyProcess p;
    p.itemId = "item";
    p.instanceId = "inst";
    p.processId = "pid-digest";
    auto& h = p.process;
    h.path = "/usr/bin/bash";
    h.pid = 4294967295u;
    h.ppid = 1;
    h.commandLine = "bash -c \"echo \\\"hi\\\"\"\n\t";
    h.owner = "root";
    h.uid = "0";
    h.accountId = "acc";
    h.started = t(1641232510, 250000000);
    h.parentPath = "/usr/lib/systemd/systemd";
    h.processName = "bash";
    h.parentProcessName = "systemd";
    h.grandParentProcessName = "ä€😀";
    h.parentCommandLine = "/sbin/init";
    h.decodedPayload = "payload";
    // One nanosecond, and 1000 below, need the leading zeros of the fraction: lost zeros would
    // turn them into much longer times.
    h.foundOn = t(1641232510, 1);
    h.eventTime = t(1641232510, 1000);
    h.bitness = 64;
    h.name = "bash";
    h.ppidSpoofed = false;
    p.hashes.md5 = std::string(32, '1');
    p.hashes.sha1 = std::string(40, '2');
    p.hashes.sha256 = std::string(64, '3');
    p.hashes.ssdeep = "3::";
    // A double cannot hold this value exactly, so the round trip works only if it stays an integer
    // all the way.
    p.hashes.size = UINT64_MAX;
    p.hashes.entropy = -0.0;
    p.hashes.error = "Permission denied (os error 13)";
    p.times.created = t(0);
    // 9999-12-31T23:59:59Z, the last second of a four-digit year.
    p.times.modified = t(253402300799);
    p.signature = Signature{"issuer", std::nullopt, "subject", "ti", "ts", SignatureType::Catalog, "01"};
    p.package = Package{"bash", PackageManager::Deb};
    p.signed_ = true;
    p.managed = true;
    p.realTime = true;
    return p;
}

// A memory scan record. Its entropy of 7.25 has an exact binary form, so comparing for equality is
// sound.
memscan::SurveyMemScan full_memscan() {
    memscan::SurveyMemScan m;
    m.itemId = "i";
    m.path = "/usr/bin/x";
    m.pid = 77;
    m.bytes = "f0VMRgIBAQ==";
    m.protection = "rwxp";
    m.address = "7f0000000000";
    m.method = MemscanMethod::CommitFlags;
    m.owner = "root";
    m.processSha1 = "s";
    m.processId = "p";
    m.foundOn = t(1641232510, 250000000);
    m.started = t(1641232000);
    m.hashes.md5 = "m";
    m.hashes.sha1 = "s1";
    m.hashes.sha256 = "s2";
    m.hashes.ssdeep = "3:a:b";
    m.hashes.size = 4096;
    m.hashes.entropy = 7.25;
    m.realTime = false;
    return m;
}

// Drops one top-level key from a written line. The dump sorts the keys, so the reader also has to
// cope with an order other than the writer's. Fields of nested records such as the signature are
// out of its reach.
std::string line_without(const std::string& line, const std::string& key) {
    auto j = nlohmann::json::parse(line);
    j.erase(key);
    return j.dump();
}

}  // namespace

// Whole records are compared, so a field that the writer or the reader forgets shows up, provided
// the filled record gives it a value other than its default.
TEST(StoredItems, EveryWrittenLineReadsBackEqual) {
    auto p = full_process();
    auto back = process::read_process_text(*p.write_json());
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, p);
    // The sorted object form reads the same.
    auto from_value = process::read_process_text(p.to_value().dump());
    ASSERT_THAT(from_value, IsOk());
    EXPECT_EQ(*from_value, p);

    auto m = full_memscan();
    auto mb = memscan::read_memscan_text(*m.write_json());
    ASSERT_THAT(mb, IsOk());
    EXPECT_EQ(*mb, m);
    // An absent optional field must survive the round trip as well as a filled one.
    m.bytes.reset();
    EXPECT_EQ(*memscan::read_memscan_text(*m.write_json()), m);

    auto u = user::UserItem::create();
    u.name = "alice";
    u.uid = "1000";
    auto ub = user::read_user_text(*u.write_json());
    ASSERT_THAT(ub, IsOk());
    EXPECT_EQ(*ub, u);

    // Only three fields are set, so this also covers the fields that are left at their defaults.
    event::EventItem e;
    e.eventType = EventType::AddedToAdminGroups;
    e.eventTime = t(1641232510, 250000000);
    e.userName = "bob";
    auto eb = event::read_event_text(*e.write_json());
    ASSERT_THAT(eb, IsOk());
    EXPECT_EQ(*eb, e);
}

TEST(StoredItems, SpecialValues) {
    auto p = full_process();
    // NaN is not equal to itself, so the record cannot be compared whole; the entropy is tested by
    // itself.
    p.hashes.entropy = std::nan("");
    auto back = process::read_process_text(*p.write_json());
    ASSERT_THAT(back, IsOk());
    EXPECT_TRUE(std::isnan(back->hashes.entropy));
    EXPECT_EQ(back->hashes.size, UINT64_MAX);
    // Times with any offset become UTC; "id" is read although never written.
    auto j = nlohmann::json::parse(*full_process().write_json());
    // Two hours ahead of UTC: 19:55:10.25 becomes 17:55:10.25, the same instant as the original
    // value.
    j["started"] = "2022-01-03T19:55:10.25+02:00";
    j["id"] = -7;
    auto shifted = process::read_process_text(j.dump());
    ASSERT_THAT(shifted, IsOk());
    EXPECT_EQ(shifted->process.started, t(1641232510, 250000000));
    EXPECT_EQ(shifted->id, -7);
    // Missing or null optional keys are absent; unknown keys are skipped.
    auto u = user::read_user_text(
        "{\"name\":\"a\",\"priv\":1,\"passwordAge\":2,\"numLogon\":3,\"badPasswordCount\":4,\"uid\":null,"
        "\"future\":{\"x\":[1,2]},\"future\":1}");
    ASSERT_THAT(u, IsOk());
    EXPECT_FALSE(u->comment.has_value());
    EXPECT_FALSE(u->uid.has_value());
    // Enumerations as one-key objects; arrays for the records that allow them.
    auto e = event::read_event_text("{\"eventType\":{\"login\":null}}");
    ASSERT_THAT(e, IsOk());
    EXPECT_EQ(e->eventType, EventType::Login);
    // In the array form the position decides the field: the event type comes first and the user
    // name fifth, with null for the absent ones.
    auto arr = event::read_event_text("[\"logout\",null,null,null,\"u\",null,null,null,null,null,null,null]");
    ASSERT_THAT(arr, IsOk());
    EXPECT_EQ(arr->eventType, EventType::Logout);
    EXPECT_EQ(arr->userName, "u");
    // The signature and package readers take a parsed JSON value, not text, so parse comes first.
    // It is dereferenced unchecked because the literal is valid JSON.
    auto sig = read_signature(*parse("[\"i\",null,\"s\",\"a\",\"b\",\"Embedded\",\"n\"]"));
    ASSERT_THAT(sig, IsOk());
    EXPECT_EQ(sig->type, SignatureType::Embedded);
    auto pkg = read_package(*parse("{\"type\":\"Rpm\",\"packageName\":\"x\"}"));
    ASSERT_THAT(pkg, IsOk());
    EXPECT_EQ(pkg->type, PackageManager::Rpm);
    // The signed_ field may be missing while the other six are given. The type "None" is an
    // ordinary variant name here and not the same as null.
    auto unsigned_sig = read_signature(*parse(
        "{\"issuerName\":\"i\",\"subjectName\":\"s\",\"timestampIssuer\":\"a\",\"timestampSubject\":\"b\","
        "\"type\":\"None\",\"serialNumber\":\"n\"}"));
    ASSERT_THAT(unsigned_sig, IsOk());
    EXPECT_FALSE(unsigned_sig->signed_.has_value());
}

// Each case holds a function that produces the error text, so all readers share one table. A
// successful read yields "ok", which lets the table also state that a missing comment is accepted.
TEST(StoredItems, ErrorTexts) {
    const std::string proc = *full_process().write_json();
    const std::string mem = *full_memscan().write_json();
    auto u = user::UserItem::create();
    const std::string usr = *u.write_json();
    struct Case {
        std::string name;
        std::function<std::string()> error;
        std::string expected;
    };
    auto perr = [](const std::string& text) {
        auto r = process::read_process_text(text);
        return r ? std::string("ok") : r.error().display();
    };
    auto merr = [](const std::string& text) {
        auto r = memscan::read_memscan_text(text);
        return r ? std::string("ok") : r.error().display();
    };
    auto uerr = [](const std::string& text) {
        auto r = user::read_user_text(text);
        return r ? std::string("ok") : r.error().display();
    };
    auto eerr = [](const std::string& text) {
        auto r = event::read_event_text(text);
        return r ? std::string("ok") : r.error().display();
    };
    // Sets or replaces a top-level key. A parsed object holds a key once, so this cannot produce
    // duplicates; the duplicate cases below instead put a second key in front of the raw line,
    // using substr(1) to drop its opening brace.
    auto with = [](const std::string& line, const std::string& key, nlohmann::json v) {
        auto j = nlohmann::json::parse(line);
        j[key] = std::move(v);
        return j.dump();
    };
    // A value of the wrong kind is an "invalid type", one of the right kind but out of range an
    // "invalid value". So 1.5 as pid is a type error, while -1 and 4294967296 (2^32) are value
    // errors, as are 256 for the 8-bit bitness and 2^63 for the signed id. A process is read from
    // an object only, whereas users, events, packages and signatures may be arrays of exactly the
    // right length: a user with 16 or 18 elements instead of 17 is refused.
    std::vector<Case> cases{
        {"process without ppid", [&] { return perr(line_without(proc, "ppid")); }, "missing field `ppid`"},
        {"process without md5", [&] { return perr(line_without(proc, "md5")); }, "missing field `md5`"},
        {"process without realTime", [&] { return perr(line_without(proc, "realTime")); }, "missing field `realTime`"},
        {"process as array", [&] { return perr("[1,2]"); }, "invalid type: sequence, expected struct SurveyProcess"},
        {"negative pid", [&] { return perr(with(proc, "pid", -1)); }, "invalid value: integer `-1`, expected u32"},
        {"pid too big", [&] { return perr(with(proc, "pid", 4294967296ull)); }, "invalid value: integer `4294967296`, expected u32"},
        {"fractional pid", [&] { return perr(with(proc, "pid", 1.5)); }, "invalid type: floating point `1.5`, expected u32"},
        {"bitness too big", [&] { return perr(with(proc, "bitness", 256)); }, "invalid value: integer `256`, expected u8"},
        {"id too big", [&] { return perr(with(proc, "id", 9223372036854775808ull)); }, "invalid value: integer `9223372036854775808`, expected i64"},
        {"path as number", [&] { return perr(with(proc, "path", 5)); }, "invalid type: integer `5`, expected a string"},
        {"duplicate pid", [&] { return perr("{\"pid\":1," + proc.substr(1)); }, "duplicate field `pid`"},
        {"duplicate md5", [&] { return perr("{\"md5\":\"\"," + proc.substr(1)); }, "duplicate field `md5`"},
        {"signature without type", [&] {
             // The key sits inside the nested signature, so it is erased by hand. The message
             // names the field but not the record around it.
             auto j = nlohmann::json::parse(proc);
             j["signature"].erase("type");
             return perr(j.dump());
         }, "missing field `type`"},
        {"memscan without pid", [&] { return merr(line_without(mem, "pid")); }, "missing field `pid`"},
        {"memscan bad method", [&] { return merr(with(mem, "method", "commitFlags")); },
         "unknown variant `commitFlags`, expected `Unknown`, `BinaryHeader`, `CommitFlags`, `ThreadEntry`"},
        {"user without priv", [&] { return uerr(line_without(usr, "priv")); }, "missing field `priv`"},
        {"user without comment", [&] { return uerr(line_without(usr, "comment")); }, "ok"},
        {"user short array", [&] { return uerr("[\"a\",1,2,null,null,null,3,4,null,null,null,null,null,null,null,null]"); },
         "invalid length 16, expected struct UserItem with 17 elements"},
        {"user long array", [&] { return uerr("[\"a\",1,2,null,null,null,3,4,null,null,null,null,null,null,null,null,null,null]"); },
         "invalid length 18, expected struct UserItem with 17 elements"},
        {"user null", [&] { return uerr("null"); }, "invalid type: null, expected struct UserItem"},
        {"user name null", [&] { return uerr(with(usr, "name", nullptr)); }, "invalid type: null, expected a string"},
        {"event Login", [&] { return eerr("{\"eventType\":\"Login\"}"); },
         "unknown variant `Login`, expected `unknown`, `login`, `loginExplicitCreds`, `lockout`, `failedLogin`, "
         "`logout`, `addedToAdminGroups`, `eventLogCleared`, `auditLogCleared`"},
        {"event empty map", [&] { return eerr("{\"eventType\":{}}"); }, "invalid value: map, expected map with a single key"},
        {"event two keys", [&] { return eerr("{\"eventType\":{\"login\":null,\"logout\":null}}"); },
         "invalid value: map, expected map with a single key"},
        {"event number", [&] { return eerr("{\"eventType\":5}"); }, "invalid type: integer `5`, expected string or map"},
        {"event without type", [&] { return eerr("{\"userName\":\"x\"}"); }, "missing field `eventType`"},
        {"event string", [&] { return eerr("\"login\""); }, "invalid type: string \"login\", expected struct EventItem"},
        {"package short", [&] {
             auto r = read_package(*parse("[\"x\"]"));
             return r ? std::string("ok") : r.error().display();
         }, "invalid length 1, expected struct Package with 2 elements"},
        {"signature short", [&] {
             auto r = read_signature(*parse("[]"));
             return r ? std::string("ok") : r.error().display();
         }, "invalid length 0, expected struct Signature with 7 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error(), c.expected) << c.name;
    // Only the failure is required here; the wording of time errors is left open.
    EXPECT_NE(perr(with(proc, "started", "yesterday")), "ok");
}

TEST(StoredItems, NextStoredProcessSkipsWhatIsNoValidProcessWithAPath) {
    auto good = nlohmann::json::parse(*full_process().write_json());
    // A copy with another pid, so the two valid entries can be told apart.
    auto second = good;
    second["pid"] = 2;
    auto no_ppid = good;
    no_ppid.erase("ppid");
    auto no_md5 = good;
    no_md5.erase("md5");
    auto null_path = good;
    null_path["path"] = nullptr;
    auto no_path = good;
    no_path.erase("path");
    // The first call passes over indexes 0 to 3 and returns index 4. The second skips 5 and 6 and
    // returns index 7. A null path rules an entry out just as a missing one does, and values that
    // are not objects are skipped without an error.
    std::vector<nlohmann::json> values{42, no_path, null_path, no_ppid, good, no_md5, "text", second};
    // Carries the position from call to call, so the same variable must be passed on unchanged.
    // Once the end is reached, further calls keep returning nothing.
    std::size_t pos = 0;
    auto a = process::next_stored_process(values, pos);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->process.pid, 4294967295u);
    auto b = process::next_stored_process(values, pos);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->process.pid, 2u);
    EXPECT_FALSE(process::next_stored_process(values, pos).has_value());
    EXPECT_FALSE(process::next_stored_process(values, pos).has_value());
}

TEST(JsonReader, DepthIsLimitedAndParseErrorsAreValues) {
    // Nesting this deep must be stopped by the limit, since a parser that recursed for each
    // bracket could run out of stack.
    std::string deep(100000, '[');
    auto r = parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "recursion limit exceeded");
    // Truncated and empty input also come back as error values, while blanks around a complete
    // document are accepted.
    EXPECT_FALSE(parse("{\"a\":").has_value());
    EXPECT_FALSE(parse("").has_value());
    EXPECT_THAT(parse("  {\"a\":[1,-2,3.5,\"x\",true,null]}  "), IsOk());
}

TEST(JsonReader, DepthLimitIsAParameter) {
    // `levels` arrays, the innermost holding an object with `levels` more
    // objects nested under "a": 2 * levels levels in all.
    auto nested = [](std::size_t levels) {
        std::string text(levels, '[');
        for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
        text += "1";
        // Braces close before brackets because the objects were opened last.
        text += std::string(levels, '}');
        text += std::string(levels, ']');
        return text;
    };
    struct Case {
        std::size_t levels;  // half the nesting depth
        std::optional<std::size_t> max_depth;
        bool ok;
    };
    // The limit itself is still allowed: 64 levels make a depth of 128 and pass, 65 make 130 and
    // fail. Likewise 500 gives exactly 1000, 501 gives 1002, and 2 gives 4 against a limit of 3.
    const Case cases[] = {
        {64, std::nullopt, true},  {65, std::nullopt, false},  // the default stays 128
        {500, 1000, true},         {501, 1000, false},
        {1, 2, true},              {2, 3, false},
    };
    for (const auto& c : cases) {
        // A limit of 0 in the trace stands for a call without the second argument.
        SCOPED_TRACE(testing::Message() << c.levels << " levels, limit " << c.max_depth.value_or(0));
        const std::string text = nested(c.levels);
        auto r = c.max_depth ? parse(text, *c.max_depth) : parse(text);
        if (c.ok) {
            EXPECT_THAT(r, IsOk());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "recursion limit exceeded");
        }
    }
    // 100,000 open arrays stop at the limit without exhausting the stack.
    auto deep = parse(std::string(100000, '['), 1000);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().display(), "recursion limit exceeded");
}

TEST(StoredItems, ExtensionDefinitions) {
    agent_types::extensions::ExtensionDefinition d;
    d.id = "1";
    d.name = "collect";
    d.type = "Collection";
    d.body = "cHJpbnQoMSk=";
    // The arguments are free-form JSON, so the sample mixes integers, a fraction, text, null and a
    // nested object, all of which must come back unchanged.
    d.args = nlohmann::json::parse(R"({"a":[1,-2,3.5,"x",null,{"b":true}]})");
    std::string written;
    support::JsonWriter w(written);
    d.write_json(w);
    // Writing goes piece by piece into the string, and errors are reported by finish, so it is
    // checked before the text is read back.
    ASSERT_THAT(w.finish(), IsOk());
    auto back = agent_types::extensions::read_extension_definition_text(written);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, d);
    // The array form needs all seven positions, with globals last; the one-element array below is
    // refused.
    auto arr = agent_types::extensions::read_extension_definition_text("[\"i\",null,null,null,null,null,{\"g\":1}]");
    ASSERT_THAT(arr, IsOk());
    EXPECT_EQ(arr->globals, nlohmann::json::parse(R"({"g":1})"));
    auto short_arr = agent_types::extensions::read_extension_definition_text("[\"i\"]");
    ASSERT_FALSE(short_arr.has_value());
    EXPECT_EQ(short_arr.error().display(), "invalid length 1, expected struct ExtensionDefinition with 7 elements");
    // Given as raw text because a parsed object would already have merged the two keys.
    auto dup = agent_types::extensions::read_extension_definition_text(R"({"body":"a","body":"b"})");
    ASSERT_FALSE(dup.has_value());
    EXPECT_EQ(dup.error().display(), "duplicate field `body`");
    // As an object, a definition may lack every field, unlike the array form with its fixed
    // length.
    auto empty = agent_types::extensions::read_extension_definition_text("{}");
    ASSERT_THAT(empty, IsOk());
    EXPECT_FALSE(empty->name.has_value());
}
