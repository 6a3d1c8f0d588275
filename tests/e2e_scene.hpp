#pragma once
// The end-to-end tests' scene: one start of the built agent in the namespace
// rig (tests/rig/namespace.hpp), from a copy of its own, with fake host
// commands on PATH and, where a case needs one, the loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_web/tests/rig.hpp"
#include "support/testing/agent_under_test.hpp"
#include "support/testing/test_support.hpp"
#include "tests/rig/agent_run.hpp"
#include "tests/rig/fake_host.hpp"
#include "tests/rig/namespace.hpp"

namespace e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using support::testing::slurp;

// What qemu-i386 (qemu-user 7.2) does not give an emulated agent. Under
// ZORV_AGENT_EMULATED=1 a case that needs one of these skips with its text;
// every other case runs.
inline constexpr const char* EMULATED_NO_EXEC_LISTENER =
    "under qemu-i386: the real-time exec listener's NETLINK_CONNECTOR socket gives \"Protocol not supported\"";
// The emulator also lacks ptrace and process_vm_readv (the memory paths) and
// a failing spawn of a file it cannot execute (the child exits 127), and the
// kernel sees the emulated agent as /usr/bin/qemu-i386 in /proc. No case
// skips for these: none needs the first two of the agent under test, and the
// one that looks for the restarted agent in /proc expects the emulator first.

// Under the emulator the agent's own work (start-up, database migrations,
// the commands each heartbeat runs) takes several times as long: a wait or
// time bound that covers such work is this many times longer there. What a
// case checks stays the same.
inline constexpr int EMULATED_SLOWDOWN = 5;
template <class Duration>
Duration allow_for_emulation(Duration native) {
    return support::testing::agent_emulated() ? native * EMULATED_SLOWDOWN : native;
}
inline double allow_for_emulation(double native_seconds) {
    return support::testing::agent_emulated() ? native_seconds * EMULATED_SLOWDOWN : native_seconds;
}

inline const std::string ADMIN_MESSAGE =
    "The Quelnor ZORV Agent must be run with administrator privileges!\nPress ENTER to close\n";
inline constexpr const char* RIG_AGENT_ID = "6f1c2a9e-4b7d-4e21-9a53-0c8d7e6b5a41";
inline constexpr const char* INSTALLED_DIR = "/opt/quelnor/agent";
inline constexpr const char* UNIT_PATH = "/etc/systemd/system/ZORVAgent.service";

// One start of the agent: the folder with its copy, the fake commands, the
// loopback server when the case has a script, and what is laid out inside
// the namespace before the start.
struct Scene {
    rig::AgentFolder folder;
    rig::FakeHost host{false};
    std::unique_ptr<rig::Server> server;
    std::optional<int> refused;
    bool identity = true;  // /var/lib/quelnor/rts.toml readable by anyone
    std::vector<std::function<void()>> inside;
    std::vector<std::string> capture;  // namespace paths whose text comes back

    // The agent under test (support/testing/agent_under_test.hpp).
    Scene() : Scene(support::testing::agent_exe()) {}
    // Another build of the agent, for the cases that compare two builds.
    explicit Scene(const fs::path& exe) : folder(exe) {
        host.init_systems({"systemctl"});
        host.all_commands();
        host.host_commands();
        // Open to the unprivileged user: the fakes run as it in not-root cases.
        ::chmod(host.tmp().path().c_str(), 0755);
        ::chmod(host.fakes_dir().c_str(), 0755);
        host.tmp().write(host.calls_file().filename(), "", 0666);
        ::chmod(host.calls_file().c_str(), 0666);
    }
    void serve(const json& script) { server = std::make_unique<rig::Server>(rig::ServerOptions{.script = script}); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
    std::string refused_url() {
        if (!refused) refused = rig::free_port();
        return "http://127.0.0.1:" + std::to_string(*refused);
    }
    fs::path path(const std::string& name) const { return folder / name; }
    std::string logs() const { return rig::read_logs(folder / "logs"); }
};

// What came back from the namespace: the run and the captured texts (absent: no such file).
struct Outcome {
    rig::AgentResult run;
    std::map<std::string, std::optional<std::string>> files;
    std::string extra;  // what a case's own in-namespace check reported
};

// Placeholders in arguments: {url} the loopback server, {refused} a closed port, {dir} the copy's folder.
inline std::string expand(std::string arg, Scene& scene) {
    auto replace = [&](const std::string& key, const std::function<std::string()>& value) {
        for (std::size_t at; (at = arg.find(key)) != std::string::npos;) arg.replace(at, key.size(), value());
    };
    replace("{url}", [&] { return scene.url(); });
    replace("{refused}", [&] { return scene.refused_url(); });
    replace("{dir}", [&] { return scene.folder.dir().native(); });
    return arg;
}

inline void write_file(const fs::path& path, const std::string& text, unsigned mode = 0644) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> read_if_there(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return std::string("<directory>");
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    return slurp(path);
}

// In the namespace: the identity file (when the scene has one) and the
// scene's own layout.
inline void lay_out(const Scene& scene) {
    if (scene.identity)
        write_file("/var/lib/quelnor/rts.toml", std::string("agent_id = \"") + RIG_AGENT_ID + "\"\n");
    for (auto& f : scene.inside) f();
}

// The environment of the agent's runs: the fakes as PATH.
inline std::vector<std::string> agent_env(const Scene& scene) {
    return {"PATH=" + scene.host.fakes_dir().native(), "HOME=/"};
}

// Runs `body` in the agent's namespace after the scene's layout; the body's
// text is a list of failures (empty: all well). Absent: the namespace is not
// allowed here.
inline std::optional<std::string> in_scene(Scene& scene, const std::function<std::string()>& body) {
    const auto ns = rig::in_namespace(rig::agent_setup(), scene.folder.scratch(), [&] {
        lay_out(scene);
        return std::pair{0, body()};
    });
    if (ns.skipped) return std::nullopt;
    if (ns.status != 0) return "namespace child ended with status " + std::to_string(ns.status) + ": " + ns.text;
    return ns.text;
}

// Runs `run` in the agent's namespace. Absent: the namespace is not allowed
// here (the test skips). `check` runs in the namespace after the agent ended;
// its text comes back as `extra`.
inline std::optional<Outcome> start(Scene& scene, rig::AgentRun run, const std::function<std::string()>& check = {}) {
    for (auto& a : run.args) a = expand(a, scene);
    const auto ns = rig::in_namespace(rig::agent_setup(), scene.folder.scratch(), [&] {
        lay_out(scene);
        const auto r = rig::run_agent(scene.folder, scene.host.fakes_dir(), run, scene.folder.scratch() / "io");
        json report = {{"status", r.status},   {"pid", r.pid}, {"stopped", r.stopped}, {"timed_out", r.timed_out},
                       {"signalled", r.signalled},
                       {"seconds", r.seconds}, {"out", r.out}, {"err", r.err},         {"files", json::object()}};
        for (auto& p : scene.capture) {
            auto text = read_if_there(p);
            report["files"][p] = text ? json(*text) : json(nullptr);
        }
        if (check) report["extra"] = check();
        return std::pair{0, report.dump(-1, ' ', false, json::error_handler_t::replace)};
    });
    if (ns.skipped) return std::nullopt;
    EXPECT_EQ(ns.status, 0) << ns.text;
    Outcome o;
    const json report = json::parse(ns.text, nullptr, false);
    if (report.is_discarded()) {
        ADD_FAILURE() << "namespace child reported: " << ns.text;
        return o;
    }
    o.run.status = report["status"];
    o.run.pid = report["pid"];
    o.run.stopped = report["stopped"];
    o.run.timed_out = report["timed_out"];
    o.run.signalled = report["signalled"];
    o.run.seconds = report["seconds"];
    o.run.out = report["out"];
    o.run.err = report["err"];
    for (auto& [k, v] : report["files"].items())
        o.files[k] = v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
    if (report.contains("extra")) o.extra = report["extra"];
    return o;
}

// A configuration file of an installed agent, pointing at `url`.
inline std::string config_toml(const std::string& url, int interval = 300) {
    return "api-url = \"" + url + "\"\ninterval = " + std::to_string(interval) + "\nlog-level = \"info\"\n";
}

inline std::string unit_with(const std::string& exec_start) {
    return "[Unit]\nDescription=ZORV Agent\n\n[Service]\nExecStart=" + exec_start +
           "\nRestart=always\n\n[Install]\nWantedBy=multi-user.target\n";
}

inline bool is_named_pipe(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// The calls of the fake `systemctl`, in order.
inline std::vector<std::string> systemctl_calls(const rig::FakeHost& host) {
    std::vector<std::string> out;
    for (auto& c : host.commands())
        if (c.starts_with("systemctl ")) out.push_back(c);
    return out;
}

// The requests the server saw, as "METHOD target".
inline std::vector<std::string> request_lines(const rig::Server& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
}

// A request's headers other than the ones the transfer itself adds.
inline std::vector<std::string> own_headers(const json& request) {
    std::vector<std::string> out;
    for (auto& h : request["headers"]) {
        std::string name = h[0];
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (lower == "host" || lower == "accept" || lower == "user-agent" || lower == "content-length" ||
            lower == "accept-encoding")
            continue;
        out.push_back(lower + ": " + h[1].get<std::string>());
    }
    return out;
}

inline std::string body_of(const json& request) {
    const std::string b64 = request["body"];
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = -8;
    for (char c : b64) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) break;
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((value >> bits) & 0xff));
            bits -= 8;
        }
    }
    return out;
}

}  // namespace e2e
