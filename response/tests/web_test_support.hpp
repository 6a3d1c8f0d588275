#pragma once
// States for the `zorv.web` tests: the production API with short windows,
// Lua helpers that show a method's results as one text, and a raw loopback
// peer that sends part of a body and hangs up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "agent_web/tests/rig.hpp"
#include "response/tests/extra_test_support.hpp"

namespace web_testing {

using extra_testing::eval;
using extra_testing::global_text;
using extra_testing::lua_quote;
using extra_testing::outcome;
using extra_testing::raised;

// `show(v, e)`: "nil|<e>" for a failure, "bytes:<the bytes as a string>|<e>"
// for a bytes table, "<type>:<value>|<e>" otherwise.
// `count(...)`: how many values a call returned.
inline constexpr const char* WEB_SHOW = R"(
function str(t)
  local parts = {}
  for i = 1, #t, 4096 do parts[#parts + 1] = string.char(table.unpack(t, i, math.min(i + 4095, #t))) end
  return table.concat(parts)
end
function show(v, e)
  if v == nil then return "nil|" .. tostring(e) end
  if type(v) == "table" then return "bytes:" .. str(v) .. "|" .. tostring(e) end
  return type(v) .. ":" .. tostring(v) .. "|" .. tostring(e)
end
function count(...) return select("#", ...) end)";

// Windows of the tests: short stalls, the client's own reply cap.
inline agent_web::modern::Limits web_limits() {
    agent_web::modern::Limits limits = rig::short_limits();
    limits.max_reply_body = agent_web::modern::Limits{}.max_reply_body;
    return limits;
}

inline response::LuaState web_state(response::StateOptions options = {}) {
    options.host.web_limits = web_limits();
    auto state = extra_testing::api_state(std::move(options));
    if (const std::string failure = outcome(state, WEB_SHOW); !failure.empty()) throw std::runtime_error(failure);
    return state;
}

// A peer on 127.0.0.1 that answers every request with a head announcing
// `announced` bytes, sends `sent` of them and closes the connection.
class CutBodyPeer {
public:
    CutBodyPeer(std::size_t announced, std::size_t sent) : announced_(announced), sent_(sent) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = rig::ipv4_address(INADDR_LOOPBACK, 0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("cut-body peer cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CutBodyPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    CutBodyPeer(const CutBodyPeer&) = delete;
    CutBodyPeer& operator=(const CutBodyPeer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cut"; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++connections_;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced_) + "\r\n\r\n" +
                                      std::string(sent_, 'c');
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::size_t announced_;
    std::size_t sent_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace web_testing
