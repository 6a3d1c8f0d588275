// zorv.web: what each method sends and returns against the loopback rig,
// pending headers, proxies, TLS, hostile URLs, bodies and peers, the state's
// memory cap, the run's stop, and sockets of many dropped clients.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "response/tests/web_test_support.hpp"
#include "support/base64.hpp"

namespace {

using namespace web_testing;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string web_body_of(const json& request) {
    return support::base64_decode(request["body"].get<std::string>()).value();
}

// Header lines of a logged request, "name: value", in wire order.
std::vector<std::string> web_header_lines(const json& request) {
    std::vector<std::string> out;
    for (const auto& h : request["headers"]) out.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
    return out;
}

std::string web_client_for(const std::string& url) { return "c = zorv.web.new(" + lua_quote(url) + ")\n"; }

// Results of each method against the plain rig, whatever the status.
TEST(ZorvWeb, MethodsReturnTheBodyWhateverTheStatus) {
    rig::Server server({.script = json::array({
                            {{"path", "/ok"}, {"body", "hello"}},
                            {{"path", "/missing"}, {"status", 404}, {"body", "<h1>not here</h1>"}},
                            {{"path", "/moved"}, {"status", 302}, {"headers", {{"Location", "/ok"}}}, {"body", "moved"}},
                            {{"path", "/data"}, {"body_b64", support::base64_encode(std::string("\0\xff\n", 3))}},
                            {{"path", "/text"}, {"body", "héllo"}},
                            {{"path", "/empty"}, {"body", ""}},
                            {{"path", "/empty"}, {"body", ""}},
                        })});
    auto state = web_state();
    struct Case {
        std::string path;
        std::string call;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/ok", "c:get()", "bytes:hello|nil"},
        {"/missing", "c:get('ignored', 1)", "bytes:<h1>not here</h1>|nil"},
        {"/moved", "c:get()", "bytes:moved|nil"},
        {"/data", "c:download_data()", std::string("bytes:") + std::string("\0\xff\n", 3) + "|nil"},
        {"/text", "c:download_string()", "string:héllo|nil"},
        {"/empty", "c:download_string()", "string:|nil"},
        {"/empty", "c:get()", "bytes:|nil"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(eval(state, "(function() " + web_client_for(server.url(c.path)) + " return show(" + c.call + ") end)()"),
                  c.expected)
            << c.path << " " << c.call;
    }
    EXPECT_EQ(server.requests().size(), cases.size()) << "one request each, no redirect followed";
}

// post sends exactly the bytes, adding no header of its own.
TEST(ZorvWeb, PostSendsExactlyTheBytes) {
    rig::Server server({.defaults = json::array({{{"method", "POST"}, {"status", 201}, {"body", "made"}}})});
    auto state = web_state();
    ASSERT_EQ(outcome(state, web_client_for(server.url("/p"))), "");
    EXPECT_EQ(eval(state, "show(c:post({0, 255, 10, 65}))"), "bytes:made|nil");
    EXPECT_EQ(eval(state, "show(c:post({}))"), "bytes:made|nil");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(web_body_of(requests[0]), std::string("\0\xff\x0a\x41", 4));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    EXPECT_THAT(web_header_lines(requests[0]), ::testing::ElementsAre(host, "Content-Length: 4"));
    EXPECT_EQ(web_body_of(requests[1]), "");
    EXPECT_THAT(web_header_lines(requests[1]), ::testing::ElementsAre(host, "Content-Length: 0"));
}

// A header goes with the next request only; a refused one changes nothing.
TEST(ZorvWeb, HeadersGoWithTheNextRequestOnly) {
    rig::Server server;
    auto state = web_state();
    ASSERT_EQ(outcome(state, web_client_for(server.url("/h"))), "");
    EXPECT_EQ(eval(state, "show(c:add_header('X-T', '1'))"), "boolean:true|nil");
    EXPECT_EQ(eval(state, "show(c:add_header('X-Twice', 'first'))"), "boolean:true|nil");
    EXPECT_EQ(eval(state, "show(c:add_header('x-twice', 'second'))"), "boolean:true|nil");
    EXPECT_EQ(eval(state, "show(c:add_header('a b', 'x'))"), "boolean:false|Unable to add header");
    EXPECT_EQ(eval(state, "show(c:add_header('X', 'v\\r\\nInjected: 1'))"), "boolean:false|Unable to add header");
    EXPECT_EQ(eval(state, "show(c:add_header('', 'v'))"), "boolean:false|Unable to add header");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    EXPECT_THAT(web_header_lines(requests[0]), ::testing::ElementsAre(host, "x-t: 1", "x-twice: second"));
    EXPECT_THAT(web_header_lines(requests[1]), ::testing::ElementsAre(host));
}

// Argument conversion and misuse raise; nothing is sent.
TEST(ZorvWeb, ConversionErrorsRaise) {
    rig::Server server;
    auto state = web_state();
    ASSERT_EQ(outcome(state, web_client_for(server.url("/x"))), "");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"c:post({256})", "error converting Lua integer to u8 (out of range)"},
        {"c:post({1, -1})", "error converting Lua integer to u8 (out of range)"},
        {"c:post('s')", "error converting Lua string to Vec (expected table)"},
        {"c:post()", "error converting Lua nil to Vec (expected table)"},
        {"c:add_header('X')", "error converting Lua nil to String (expected string or number)"},
        {"c:proxy({})", "error converting Lua table to String (expected string or number)"},
        {"c:download_file(nil)", "error converting Lua nil to String (expected string or number)"},
        {"c.get()", "error converting Lua missing argument to userdata"},
        {"c.get(zorv.re.new())", "userdata is not expected type"},
        {"zorv.web.new()", "error converting Lua nil to String (expected string or number)"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(raised(state, code), text) << code;
    EXPECT_TRUE(server.requests().empty());
}

// URLs the client refuses fail every request method with its text, before
// anything is sent or read; a NUL byte is refused before libcurl could cut
// the URL short.
TEST(ZorvWeb, UnusableUrlsFailEveryRequest) {
    rig::Server server;
    const std::string nul_url = server.url("/a") + std::string("\0b", 2);
    auto state = web_state();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:///etc/passwd", "Unable to get data: invalid request URL: file:///etc/passwd"},
        {"not a url", "Unable to get data: invalid request URL: not a url"},
        {"ftp://127.0.0.1/", "Unable to get data: unsupported URL scheme: ftp"},
        {nul_url, "Unable to get data: URL holds a NUL byte"},
    };
    for (const auto& [url, text] : cases) {
        ASSERT_EQ(outcome(state, web_client_for(url)), "");
        for (const char* call : {"c:get()", "c:download_data()", "c:download_string()", "c:post({1})"}) {
            EXPECT_EQ(eval(state, std::string("show(") + call + ")"), "nil|" + text) << call;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

// download_string checks the body as strict UTF-8.
TEST(ZorvWeb, DownloadStringReportsTheFirstBadSequence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ab\xff" "cd", "nil|invalid utf-8 sequence of 1 bytes from index 2"},
        {"abc\xe2\x82", "nil|incomplete utf-8 byte sequence from index 3"},
        {"", "string:|nil"},
    };
    json script = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        script.push_back({{"path", "/" + std::to_string(i)}, {"body_b64", support::base64_encode(cases[i].first)}});
    }
    rig::Server server({.script = script});
    auto state = web_state();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(outcome(state, web_client_for(server.url("/" + std::to_string(i)))), "");
        EXPECT_EQ(eval(state, "show(c:download_string())"), cases[i].second) << i;
    }
}

// Peers that fail: a declared body over the cap, a stall (after the window),
// a connection dropped without a reply or inside the body, a refused port.
TEST(ZorvWeb, FailingPeersGiveUnableToGetData) {
    rig::Server server({.script = json::array({
                            {{"path", "/huge"}, {"action", "huge_length"}},
                            {{"path", "/stall"}, {"action", "stall_before"}},
                            {{"path", "/drop"}, {"action", "drop"}},
                        })});
    CutBodyPeer cut(100000, 1000);
    const std::string refused = "http://127.0.0.1:" + std::to_string(rig::free_port()) + "/";
    auto state = web_state();
    const auto show_get = [&](const std::string& url) {
        return eval(state, "(function() " + web_client_for(url) + " return show(c:get()) end)()");
    };
    EXPECT_EQ(show_get(server.url("/huge")), "nil|Unable to get data: reply body larger than 268435456 bytes");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(show_get(server.url("/stall")), StartsWith("nil|Unable to get data: "));
    EXPECT_GE(extra_testing::seconds_since(start), 2.5) << "the 3 s window";
    for (const std::string& url : {server.url("/drop"), cut.url(), refused}) {
        const std::string shown = show_get(url);
        EXPECT_THAT(shown, StartsWith("nil|Unable to get data: ")) << url;
        EXPECT_GT(shown.size(), std::string("nil|Unable to get data: ").size()) << url;
    }
    EXPECT_EQ(cut.connections(), 1);
}

// A body that cannot fit the state fails at once with Lua's memory error,
// and the state goes on.
TEST(ZorvWeb, BodyOverTheStateCapIsAMemoryError) {
    rig::Server server({.script = json::array({{{"path", "/big"}, {"body", std::string(64u << 20, 'b')}}})});
    auto state = web_state({.memory_cap = std::size_t{16} << 20});
    EXPECT_EQ(raised(state, web_client_for(server.url("/big")) + "local t = c:get()"), "not enough memory");
    EXPECT_EQ(eval(state, "1 + 1"), "2");
    EXPECT_LT(state.control().memory_used, std::size_t{4} << 20);
}

// proxy: an unparsable text only forgets the setting (the route stays);
// an unusable one raises; a proxy that is not there fails the request.
TEST(ZorvWeb, ProxySettings) {
    rig::Server server;
    rig::Tinyproxy proxy(std::make_pair(std::string("alice"), std::string("secret")));
    const std::string via = "alice:secret@127.0.0.1:" + std::to_string(proxy.port());
    auto state = web_state();
    ASSERT_EQ(outcome(state, web_client_for(server.url("/direct"))), "");
    EXPECT_EQ(eval(state, "count(c:proxy('a@b@c'))"), "0");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil");
    EXPECT_EQ(raised(state, "c:proxy('')"), "runtime error: Unable to setup proxy");
    EXPECT_EQ(raised(state, "c:proxy('[::1]:3128')"), "runtime error: Unable to setup proxy");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil") << "refused settings keep the route";
    EXPECT_EQ(proxy.log().find("/direct"), std::string::npos);

    // Through the proxy with credentials; forgetting the setting keeps the route.
    ASSERT_EQ(outcome(state, web_client_for(server.url("/via")) + "assert(count(c:proxy(" + lua_quote(via) + ")) == 0)"),
              "");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil");
    EXPECT_EQ(eval(state, "count(c:proxy('x@y@z'))"), "0");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil");
    const std::string log = proxy.log();
    std::size_t through = 0;
    for (std::size_t at = log.find("/via"); at != std::string::npos; at = log.find("/via", at + 1)) ++through;
    EXPECT_GE(through, 2u) << log;
    EXPECT_EQ(server.requests().size(), 4u);

    // A proxy that is not listening.
    ASSERT_EQ(outcome(state, web_client_for(server.url("/never")) + "c:proxy('127.0.0.1:1')"), "");
    EXPECT_THAT(eval(state, "show(c:get())"), StartsWith("nil|Unable to get data: "));
    EXPECT_EQ(server.requests().size(), 4u);
}

// The TLS switches change nothing: a trusted leaf works, a self-signed one
// never does.
TEST(ZorvWeb, TlsSwitchesChangeNothing) {
    rig::Server trusted({.cert = rig::pki("leaf-chain.pem"), .key = rig::pki("leaf.key")});
    rig::Server self_signed({.cert = rig::pki("selfsigned-chain.pem"), .key = rig::pki("selfsigned.key")});
    auto state = web_state();
    ASSERT_EQ(outcome(state, web_client_for(self_signed.url("/s"))), "");
    EXPECT_EQ(eval(state, "count(c:disable_tls_verification())"), "0");
    EXPECT_THAT(eval(state, "show(c:get())"), StartsWith("nil|Unable to get data: "));
    EXPECT_EQ(eval(state, "count(c:enable_tls_verification(1, 2))"), "0");
    ASSERT_EQ(outcome(state, web_client_for(trusted.url("/t")) + "c:disable_tls_verification()"), "");
    EXPECT_EQ(eval(state, "show(c:get())"), "bytes:ok|nil");
    EXPECT_TRUE(self_signed.requests().empty());
}

// A stop of the run (its token, or the prompt's Ctrl-C flag) ends a stalled
// request within a second: the call raises the run's stop error and returns
// nothing, whichever method it was.
TEST(ZorvWeb, StopEndsARequestWithTheRunsStopError) {
    rig::Server server({.defaults = json::array({{{"action", "stall_before"}}})});
    struct Case {
        const char* call;
        bool by_flag;
    };
    for (const Case& c : {Case{"c:get()", false}, Case{"c:post({1, 2})", false}, Case{"c:download_string()", false},
                          Case{"c:download_data()", false}, Case{"c:get()", true}}) {
        SCOPED_TRACE(std::string(c.call) + (c.by_flag ? " stopped by the flag" : " stopped by the token"));
        std::stop_source stop;
        std::atomic<bool> interrupt{false};
        response::StateOptions options{.stop = stop.get_token(), .interrupt = &interrupt};
        if (c.by_flag) options.stop_message = "interrupted";
        auto state = web_state(std::move(options));
        ASSERT_EQ(outcome(state, web_client_for(server.url("/stall"))), "");
        std::chrono::steady_clock::time_point asked;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            asked = std::chrono::steady_clock::now();
            if (c.by_flag) {
                interrupt = true;
            } else {
                stop.request_stop();
            }
        });
        const std::string failure =
            outcome(state, std::string("local ok, v, e = pcall(function() return ") + c.call + " end)\nafter = true");
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_THAT(failure, HasSubstr(c.by_flag ? "interrupted" : response::RUN_TIME_EXCEEDED));
        EXPECT_LT(std::chrono::duration<double>(ended - asked).count(), 1.5);
        EXPECT_EQ(lua_getglobal(state.get(), "after"), LUA_TNIL);
        lua_pop(state.get(), 1);
    }
}

// Each object costs the state 256 KiB until it is collected: kept ones run
// into the cap, dropped ones are collected and give theirs back.
TEST(ZorvWeb, ObjectsAreChargedUntilCollected) {
    auto state = web_state({.memory_cap = std::size_t{8} << 20});
    EXPECT_EQ(raised(state, "kept = {} for i = 1, 100 do kept[i] = zorv.web.new('http://127.0.0.1:1/') end"),
              "not enough memory");
    EXPECT_GE(state.control().memory_used, std::size_t{6} << 20);
    EXPECT_EQ(raised(state, "kept = nil collectgarbage() for i = 1, 1000 do zorv.web.new('http://127.0.0.1:1/') end"),
              "ok");
    ASSERT_EQ(outcome(state, "collectgarbage()"), "");
    EXPECT_LT(state.control().memory_used, std::size_t{2} << 20);
}

std::size_t web_open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Clients dropped in a loop get collected and close their sockets, even
// beside much live Lua data (which makes collections rare by themselves).
TEST(ZorvWeb, ManyDroppedClientsKeepFewDescriptors) {
    rig::Server server;
    auto state = web_state();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
        while (!done) {
            const std::size_t n = web_open_descriptors();
            if (n > most) most = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string failure = outcome(state, R"(
        keep = {}
        for i = 1, 20 * 1024 do keep[i] = string.rep("k", 1000) .. i end
        local url = )" + lua_quote(server.url("/many")) + R"(
        for i = 1, 2000 do
          local body, err = zorv.web.new(url):get()
          if body == nil then error("request " .. i .. ": " .. err) end
        end)");
    done = true;
    sampler.join();
    EXPECT_EQ(failure, "");
    EXPECT_LT(most.load(), 500u);
    EXPECT_EQ(server.requests().size(), 2000u);
}

}  // namespace
