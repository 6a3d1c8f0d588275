// The run record's services and the functions that reach the run through its handle.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "response/run.hpp"
#include "response/tests/lua_test_api.hpp"
#include "support/testing/expected_matchers.hpp"

namespace {

using namespace response_testing;
using nlohmann::json;
using response::ExtensionMessage;
using response::ExtensionRun;
using response::ExtensionRunHandle;
using support::testing::IsOk;

// A state registered with the production groups for `handle`.
response::LuaState state_for_run(const ExtensionRunHandle& handle) { return response_testing::runtime_state(handle); }

std::vector<std::string> entries_of(const ExtensionRunHandle& handle) {
    return handle.with([](ExtensionRun& run) {
        std::vector<std::string> out;
        for (const auto& e : run.result.output) out.push_back(e.entry);
        return out;
    });
}

TEST(RunOutput, EntriesStopAtTheLimitWithOneTruncationEntry) {
    ExtensionRun run;
    const std::size_t forty = std::size_t{40} << 20;
    response::append_output(run, std::string(forty, 'a'));
    response::append_output(run, std::string(response::OUTPUT_LIMIT - forty, 'b'));  // exactly at the limit
    response::append_output(run, "c");
    response::append_output(run, "d");
    ASSERT_EQ(run.result.output.size(), 3u);
    EXPECT_EQ(run.result.output[2].entry, response::OUTPUT_TRUNCATED);
    EXPECT_EQ(run.output_bytes, response::OUTPUT_LIMIT);

    // The final entry always comes last, cut at a character boundary.
    std::string final_text(response::OUTPUT_LIMIT - 1, 'e');
    final_text += "\xc3\xa9zz";  // "é" straddles the limit
    response::append_final_entry(run, final_text);
    ASSERT_EQ(run.result.output.size(), 4u);
    // Sizes, not texts: a failure must not print 64 MiB.
    EXPECT_EQ(run.result.output[3].entry.size(), response::OUTPUT_LIMIT - 1);
    EXPECT_EQ(run.result.output[3].entry.back(), 'e');
}

TEST(RunOutput, AShortFinalEntryIsKeptWhole) {
    ExtensionRun run;
    response::append_final_entry(run, "runtime error: e");
    ASSERT_EQ(run.result.output.size(), 1u);
    EXPECT_EQ(run.result.output[0].entry, "runtime error: e");
}

TEST(RunValues, LookupValueGivesNullUnlessAnObjectHoldsTheKey) {
    const std::optional<json> object = json{{"a", 1}, {"b", {{"c", true}}}};
    EXPECT_EQ(response::lookup_value(object, "a"), json(1));
    EXPECT_EQ(response::lookup_value(object, "b"), json({{"c", true}}));
    EXPECT_EQ(response::lookup_value(object, "z"), json(nullptr));
    EXPECT_EQ(response::lookup_value(std::nullopt, "a"), json(nullptr));
    EXPECT_EQ(response::lookup_value(json::array({1, 2}), "0"), json(nullptr));
    EXPECT_EQ(response::lookup_value(json("a"), "a"), json(nullptr));
}

TEST(RunValues, FindValueLooksInPlace) {
    const std::optional<json> object = json{{"a", json::array({1, 2})}, {"s", "text"}};
    const json* found = response::find_value(object, "a");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &(*object)["a"]);  // the member itself, not a copy
    EXPECT_EQ(response::find_value(object, "z"), nullptr);
    EXPECT_EQ(response::find_value(std::nullopt, "a"), nullptr);
    EXPECT_EQ(response::find_value(json::array({1}), "0"), nullptr);
    EXPECT_EQ(response::lookup_value(object, "s"), json("text"));
}

TEST(RunAdditions, EachCountsTwoHundredFiftySixBytesAndItsTextsUpToTheLimit) {
    agent_types::survey::artifact::SurveyArtifact artifact;
    artifact.entry.path = "/bin/ls";                 // 7
    artifact.entry.params = "-la";                   // 3
    artifact.hashes.md5 = std::string(32, 'f');      // 32
    agent_types::survey::autostart::SurveyAutoStart autostart;
    autostart.entry.place = "cron";                  // 4
    autostart.entry.commandLine = "/bin/ls -la";     // 11
    EXPECT_EQ(response::addition_bytes(artifact), 256u + 42u);
    EXPECT_EQ(response::addition_bytes(autostart), 256u + 15u);

    // 300 bytes short of the limit: the 298-byte artifact fits, then nothing
    // does (every record counts at least 256).
    ExtensionRun run;
    run.additions_bytes = response::ADDITIONS_LIMIT - 300;
    EXPECT_TRUE(response::append_addition(run, artifact));
    EXPECT_EQ(run.additions_bytes, response::ADDITIONS_LIMIT - 2);
    EXPECT_FALSE(response::append_addition(run, autostart));
    agent_types::survey::autostart::SurveyAutoStart two;
    two.entry.place = "ab";
    EXPECT_FALSE(response::append_addition(run, two));
    EXPECT_EQ(run.result.additions.size(), 1u);
    run.additions_bytes = response::ADDITIONS_LIMIT - 258;
    EXPECT_TRUE(response::append_addition(run, two));  // exactly at the limit
    EXPECT_EQ(run.additions_bytes, response::ADDITIONS_LIMIT);
    EXPECT_FALSE(response::append_addition(run, agent_types::survey::artifact::SurveyArtifact{}));
    EXPECT_EQ(run.result.additions.size(), 2u);
}

TEST(RunValues, MergeValues) {
    struct Case {
        std::optional<json> first, second, merged;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, json{{"a", 1}}, json{{"a", 1}}},
        {json::array({1}), std::nullopt, json::array({1})},
        {json::object(), json::object(), json(nullptr)},
        {json::array({1}), json{{"a", 1}}, json{{"a", 1}}},
        {json{{"a", 1}, {"b", 2}}, json{{"b", 3}, {"c", 4}}, json{{"a", 1}, {"b", 3}, {"c", 4}}},
        {json(5), json("x"), json(nullptr)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(response::merge_values(c.first, c.second), c.merged)
            << (c.first ? c.first->dump() : "absent") << " + " << (c.second ? c.second->dump() : "absent");
    }
}

TEST(RunValues, ApiHostName) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, ""},
        {"https://Acme.Example.com:8443/api", "acme.example.com"},
        {"not a url", ""},
        {"name:8443", ""},
    };
    for (const auto& [url, host] : cases) {
        ExtensionRun run;
        run.context.api_url = url;
        EXPECT_EQ(response::api_host_name(run), host) << url.value_or("absent");
    }
}

TEST(RunMessage, SendsTheTextWhenTheRunHasASender) {
    auto [tx, rx] = support::channel<ExtensionMessage>();
    ExtensionRun run;
    run.message_sender = tx;
    ExtensionRunHandle handle(std::move(run));
    auto state = state_for_run(handle);
    EXPECT_EQ(outcome(state, "zorv.message('step one') zorv.message(2)"), "");
    for (const char* expected : {"step one", "2"}) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got.has_value());
        const auto* message = std::get_if<ExtensionMessage::Message>(&got->value);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->text, expected);
    }
}

TEST(RunMessage, DoesNothingWithoutASender) {
    ExtensionRunHandle handle{ExtensionRun{}};
    auto state = state_for_run(handle);
    EXPECT_EQ(outcome(state, "zorv.message('x')"), "");
    EXPECT_TRUE(entries_of(handle).empty());
}

TEST(RunMessage, AClosedChannelRaisesARuntimeErrorThatPcallCatches) {
    auto [tx, rx] = support::channel<ExtensionMessage>();
    { auto dropped = std::move(rx); }
    ExtensionRun run;
    run.message_sender = tx;
    ExtensionRunHandle handle(std::move(run));
    auto state = state_for_run(handle);
    EXPECT_EQ(outcome(state, "local ok, e = pcall(zorv.message, 'x') result = tostring(ok) .. '|' .. tostring(e)"),
              "");
    EXPECT_EQ(global_text(state, "result"), "false|runtime error: sending on a closed channel");
    EXPECT_THAT(outcome(state, "zorv.message('x')"),
                ::testing::StartsWith("callback error: runtime error: sending on a closed channel: stack traceback:"));
}

TEST(RunStatus, TheLastSetterWinsAndArgumentsAreIgnored) {
    using agent_types::survey::ThreatStatus;
    ExtensionRunHandle handle{ExtensionRun{}};
    auto state = state_for_run(handle);
    const std::pair<const char*, ThreatStatus> cases[] = {
        {"zorv.status.threat_level('t')", ThreatStatus::custom("t")},
        {"zorv.status.threat_level(5)", ThreatStatus::custom("5")},
        {"zorv.status.threat_level('t') zorv.status.good()", ThreatStatus::good()},
        {"zorv.status.bad({}, nil, 'x')", ThreatStatus::bad()},
        {"zorv.status.low_risk()", ThreatStatus::low_risk()},
        {"zorv.status.suspicious(1)", ThreatStatus::suspicious()},
    };
    for (const auto& [code, status] : cases) {
        EXPECT_EQ(outcome(state, code), "") << code;
        EXPECT_EQ(handle.with([](ExtensionRun& r) { return r.result.threatStatus; }), status) << code;
    }
    EXPECT_THAT(outcome(state, "zorv.status.threat_level()"),
                ::testing::StartsWith("callback error: error converting Lua nil to String (expected string or number)"));
}

}  // namespace
