#pragma once
// The end-to-end tests' service rig: the built agent run as a service
// (`--service`) in its scene (tests/e2e_scene.hpp) against the loopback
// server, with a seeded database, and what the tests read from the server's
// requests and the agent's log.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "support/command.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/time.hpp"
#include "tests/e2e_scene.hpp"

namespace e2e {

inline constexpr const char* HEARTBEAT = "/api/agents/heartbeat";
inline constexpr const char* PROGRESS = "/api/agents/progress";
inline constexpr const char* COMPLETE_JOB = "/api/agents/completejob";
inline constexpr const char* FAIL_JOB = "/api/agents/failjob";
inline constexpr const char* SERVICE_SKIP_TEXT = "the service rig needs root for its mount and UTS namespaces";

// What /proc shows the agent: 8000000 kB of memory, 6000000 kB available, no load.
inline constexpr const char* MEMINFO =
    "MemTotal:        8000000 kB\nMemFree:         2000000 kB\nMemAvailable:    6000000 kB\n"
    "Buffers:          100000 kB\nCached:          1000000 kB\nSwapTotal:             0 kB\nSwapFree:              0 kB\n";
inline constexpr const char* LOADAVG = "0.00 0.00 0.00 1/100 1\n";

inline bool is_root() { return ::geteuid() == 0; }

// The agent's version: the SHA-256 of the executable under test, which each copy shares.
inline const std::string& own_version() {
    static const std::string version = [] {
        auto r = support::run_command({"sha256sum", support::testing::agent_exe()});
        return r && r->out.size() >= 64 ? r->out.substr(0, 64) : std::string("cannot hash the agent");
    }();
    return version;
}

inline json reply(int status, const json& body, const json& headers = json::object()) {
    return {{"method", "POST"}, {"path", HEARTBEAT}, {"status", status}, {"body", body.dump()}, {"headers", headers}};
}

inline json jobs_reply(const json& jobs, const std::string& version) {
    return reply(200, {{"jobs", jobs}, {"agentVersion", version}});
}

// The service's scene: the fakes (with `ip` naming 10.0.0.5 as the source),
// /proc/meminfo and /proc/loadavg from the fixture texts, and a server whose
// heartbeat replies, once `script` has none left, carry no jobs and the
// copy's own version, and whose progress replies carry no extensions.
struct ServiceScene {
    Scene scene;

    enum class Store { Seeded, NotADatabase };

    explicit ServiceScene(const json& script, Store store = Store::Seeded, const std::string& config_extra = "",
                          bool own_config = true)
        : config_extra_(config_extra), own_config_(own_config) {
        scene.host.command_script("ip", "case \"$1 $2 $3\" in\n"
                                        "  'route get '*) printf '%s via 10.0.0.1 dev eth0 src 10.0.0.5 uid 0\\n' \"$4\"; exit 0;;\n"
                                        "esac\nexit 1\n");
        const fs::path scratch = scene.folder.scratch();
        scene.inside.push_back([scratch] {
            rig::place_file("/proc/meminfo", MEMINFO, scratch);
            rig::place_file("/proc/loadavg", LOADAVG, scratch);
        });
        serve(script);
        if (store == Store::NotADatabase) {
            scene.folder.write("data.db", "not a database\n");
        } else {
            seed_database();
        }
    }

    // A fresh server (the earlier one stops) with `script`, the default
    // replies `extra_defaults` before the heartbeat and progress ones, and
    // `progress_body` as every progress reply's body; the configuration then
    // points at it.
    void serve(const json& script, const json& extra_defaults = json::array(),
               const std::string& progress_body = R"({"extensions":[]})") {
        json defaults = extra_defaults;
        defaults.push_back(jobs_reply(json::array(), own_version()));
        defaults.push_back({{"method", "POST"}, {"path", PROGRESS}, {"body", progress_body}});
        scene.server.reset();
        scene.server = std::make_unique<rig::Server>(rig::ServerOptions{.script = script, .defaults = defaults});
        if (own_config_)
            scene.folder.write("config.toml",
                               "api-url = \"" + scene.url() + "\"\ninterval = 1\nfriendly-name = \"F\"\n" + config_extra_,
                               0600);
    }

    // A database whose configuration revision is 1, so the service keeps
    // `interval = 1`; with `vacuumed_now`, its last vacuum is now, so no
    // maintenance runs at the start.
    void seed_database(bool vacuumed_now = false) {
        auto db = agent::db::open_database(agent::db::DatabaseOptions{.database_path = scene.path("data.db"),
                                                                      .log_directory = scene.path("logs")});
        ASSERT_TRUE(db.has_value()) << db.error().display();
        auto state = agent_types::db::client::update_state(db->handle(), [&](agent_types::db::state::State& s) {
            s.config_file_revision = 1;
            if (vacuumed_now) s.last_vacuum = support::UtcTime::now();
        });
        ASSERT_TRUE(state.has_value()) << state.error().display();
    }

    std::optional<Outcome> run_service(const std::string& stop_at, std::chrono::milliseconds linger,
                                       std::chrono::seconds timeout = std::chrono::seconds(40)) {
        return start(scene, {.args = {"--service", "--verbose"}, .timeout = timeout, .stop_at_log = stop_at,
                             .linger = linger});
    }

    std::vector<json> requests(const std::string& path) const {
        std::vector<json> out;
        for (auto& r : scene.server->requests())
            if (r["target"] == path) out.push_back(r);
        return out;
    }

private:
    std::string config_extra_;
    bool own_config_ = true;
};

// A request header's value by its lower-case name (absent: not sent).
inline std::optional<std::string> header(const json& request, const std::string& name) {
    for (auto& h : request["headers"]) {
        std::string n = h[0];
        std::transform(n.begin(), n.end(), n.begin(), ::tolower);
        if (n == name) return h[1].get<std::string>();
    }
    return std::nullopt;
}

inline std::vector<std::string> header_names(const json& request) {
    std::vector<std::string> out;
    for (auto& h : request["headers"]) {
        std::string n = h[0];
        std::transform(n.begin(), n.end(), n.begin(), ::tolower);
        out.push_back(n);
    }
    return out;
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace e2e
