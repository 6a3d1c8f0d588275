#pragma once
// What the API functions of one state reach of the host, kept in its control
// block so tests can point a state at a fixture tree, fake programs, a
// scripted resolver or a recording kill layer. Every member defaults to the
// real thing.
//
// Scripts' own paths (`zorv.hash.md5(p)`, `zorv.csv.open(p)`, ...) are used as
// written; the root serves what the agent itself reads of the host (the OS
// description, the process list, /proc of a scanned process) and the search
// path of the programs scripts start.
#include <chrono>
#include <cstdint>
#include <memory>

#include <lua.hpp>

#include "agent_web/modern.hpp"
#include "support/command.hpp"
#include "support/host.hpp"

namespace response {

namespace env::net {
class Resolver;  // response/env/net.hpp
}
namespace process {
class KillLayer;  // response/process.hpp
}

inline constexpr std::chrono::milliseconds DEFAULT_YARA_TIMEOUT{30'000};

struct HostAccess {
    // Host root: prefix, search path and runner of child processes.
    support::HostRoot root = support::HostRoot::real();
    // Most bytes a child may print (both streams together) before it is killed.
    std::uint64_t output_limit = support::DEFAULT_OUTPUT_LIMIT;
    // Time-out of one YARA scan.
    std::chrono::milliseconds yara_timeout = DEFAULT_YARA_TIMEOUT;
    // Name lookups; null means the system's resolver.
    std::shared_ptr<const env::net::Resolver> resolver;
    // Signals to processes; null means the system's calls.
    std::shared_ptr<const process::KillLayer> kill;
    // Windows of `zorv.web` requests and recovery uploads (connection set-up,
    // a silent peer) and their reply cap; the run's stop is added per call.
    agent_web::modern::Limits web_limits;
};

// The host access of the state of `L` (any thread of a state made by `LuaState`).
const HostAccess& host_access(lua_State* L);

}  // namespace response
