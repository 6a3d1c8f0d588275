// S3 uploads as scripts see them: `zorv.recovery.s3(...):upload_file(...)`
// gives true or nil and the text, and a stop of the run ends the digest pass
// or the transfer and raises the run's stop error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "response/tests/extra_test_support.hpp"
#include "response/tests/s3_test_support.hpp"
#include "support/testing/test_support.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_lua_tests {

using extra_testing::api_state;
using extra_testing::eval;
using extra_testing::seconds_since;
using nlohmann::json;
using namespace s3_testing;
using support::testing::TempDir;
using ::testing::HasSubstr;

response::LuaState s3_state(std::stop_token stop = {}, agent_web::modern::Limits limits = rig::short_limits()) {
    response::StateOptions options;
    options.stop = std::move(stop);
    options.host.web_limits = std::move(limits);
    return api_state(std::move(options));
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        out += '\\';
        out += std::to_string(static_cast<unsigned char>(c));
    }
    return out + "\"";
}

std::string upload(response::LuaState& state, const std::string& client, const std::string& local,
                   const std::string& remote) {
    return eval(state, "(function() local v, e = (" + client + "):upload_file(" + quoted(local) + ", " +
                           quoted(remote) + ") return tostring(v) .. '|' .. tostring(e) end)()");
}

const std::string UNSIGNED = "zorv.recovery.s3(nil, nil, 'eu-west-1', 'b')";
const std::string SIGNED = "zorv.recovery.s3('" + RIG_KEYS.first + "', '" + RIG_KEYS.second + "', 'eu-west-1', 'bkt')";

TEST(S3Lua, ResultPairsOfBothPaths) {
    TempDir dir;
    const auto file = dir.write("f", "script data");
    auto state = s3_state();
    {
        rig::Server server(s3_rig(json::array({json::object(), {{"status", 403}}})));
        ConnectTo to(server.port());
        EXPECT_EQ(upload(state, UNSIGNED, file.string(), "copy"), "true|nil");
        EXPECT_EQ(upload(state, UNSIGNED, file.string(), "copy"), "nil|Error uploading to S3, response code 403");
        EXPECT_EQ(upload(state, UNSIGNED, file.string(), "a#b"),
                  "nil|S3 object key cannot hold '?' or '#' in an unsigned upload");
        EXPECT_EQ(server.requests().size(), 2u);
    }
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    EXPECT_EQ(upload(state, SIGNED, file.string(), "a#b"), "true|nil");
    EXPECT_EQ(server.requests().at(0)["s3_check"], "ok");
    EXPECT_EQ(upload(state, "zorv.recovery.s3('k', 's', 'eu-west-4', 'bkt')", file.string(), "k"),
              "nil|Not a valid AWS region: eu-west-4");
    EXPECT_EQ(server.requests().size(), 1u);
}

// The stop is requested once the peer has the whole request and keeps its
// reply back; pcall does not help: the call returns nothing, the run ends.
TEST(S3Lua, AStopEndsTheTransferAndRaisesTheStopError) {
    TempDir dir;
    const auto file = dir.write("f", std::string(200000, 'p'));
    TrustTestCa trust;
    auto limits = rig::short_limits();
    limits.stall = std::chrono::seconds(60);
    for (const std::string& client : {UNSIGNED, SIGNED}) {
        SCOPED_TRACE(client);
        rig::Server server(s3_rig(json::array({{{"action", "stall_before"}}}), client == SIGNED));
        ConnectTo to(server.port());
        std::stop_source stop;
        auto state = s3_state(stop.get_token(), limits);
        std::chrono::steady_clock::time_point stopped_at;
        std::jthread stopper([&] {
            while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stopped_at = std::chrono::steady_clock::now();
            stop.request_stop();
        });
        const std::string failure = response_testing::outcome(
            state, "local ok, v, e = pcall(function() return (" + client + "):upload_file(" + quoted(file.string()) +
                       ", 'k') end) got = tostring(ok) .. tostring(v) .. tostring(e)");
        stopper.join();
        EXPECT_LT(seconds_since(stopped_at), 1.5);
        EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
        EXPECT_EQ(lua_getglobal(state.get(), "got"), LUA_TNIL);
    }
}

TEST(S3Lua, AStopEndsTheDigestPassOfAHugeFile) {
    TempDir dir;
    const auto sparse = dir / "sparse";
    std::ofstream(sparse).put('x');
    if (::truncate(sparse.c_str(), off_t{1} << 40) != 0) GTEST_SKIP() << "no 1 TiB sparse file on this file system";
    TrustTestCa trust;
    rig::Server server(s3_rig(json::array(), true));
    ConnectTo to(server.port());
    std::stop_source stop;
    auto state = s3_state(stop.get_token());
    const auto start = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    const std::string failure =
        response_testing::outcome(state, "local ok, v, e = pcall(function() return (" + SIGNED + "):upload_file(" +
                                             quoted(sparse.string()) + ", 'k') end) got = tostring(ok)");
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_THAT(failure, HasSubstr(response::RUN_TIME_EXCEEDED));
    EXPECT_EQ(lua_getglobal(state.get(), "got"), LUA_TNIL);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace s3_lua_tests
