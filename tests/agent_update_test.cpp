// The self-update of the built agent against the loopback server: the new
// build (a copy with 16 random bytes appended, packed by `gzip -1`) is
// announced by its SHA-256, fetched from "s3" after "cloudfront" fails, and
// takes over: a temporary run re-starts itself with its own arguments (the
// rig is the child subreaper, so the new process becomes its child); a
// service asks its service manager (faked) for the restart. A package that
// does not match, or does not unpack, leaves everything as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/command.hpp"
#include "support/testing/agent_under_test.hpp"
#include "tests/rig/service_scene.hpp"

namespace {

using namespace e2e;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* UPDATE_SKIP_TEXT = SERVICE_SKIP_TEXT;
constexpr const char* DOWNLOAD_URL = "/api/agents/downloadUrl";

// The new build and its package.
struct NewBuild {
    std::string bytes;
    std::string package;
    std::string digest;
};

NewBuild new_build(const support::testing::TempDir& tmp) {
    NewBuild build;
    build.bytes = slurp(support::testing::agent_exe());
    std::random_device random;
    for (int i = 0; i < 16; ++i) build.bytes.push_back(static_cast<char>(random() & 0xff));
    const fs::path path = tmp.write("new-agent.exe", build.bytes, 0755);
    auto packed = support::run_command({"gzip", "-1", "-c", path.native()});
    EXPECT_TRUE(packed.has_value() && packed->exit_code() == 0);
    if (packed) build.package = packed->out;
    build.digest = multi_hasher::sha256_hex(build.bytes);
    return build;
}

// The storage the download addresses lead to: "cloudfront"'s package is
// missing (404), "s3" has it, and "local" would have it too.
struct PackageStorage {
    rig::Server server;
    explicit PackageStorage(const std::string& package)
        : server(rig::ServerOptions{
              .defaults = json::array({{{"method", "GET"}, {"path", "/cloudfront/agent.gz"}, {"status", 404}},
                                       {{"method", "GET"}, {"path", "/s3/agent.gz"},
                                        {"body_b64", support::base64_encode(package)}},
                                       {{"method", "GET"}, {"path", "/local/agent.gz"},
                                        {"body_b64", support::base64_encode(package)}}})}) {}

    // The API server's answers to the address requests, then every heartbeat
    // announcing `version` with `jobs`.
    json api_defaults(const std::string& version, const json& jobs = json::array()) const {
        json out = json::array();
        for (const char* source : {"cloudfront", "s3", "local"})
            out.push_back({{"method", "GET"},
                           {"path", std::string(DOWNLOAD_URL) + "?source=" + source},
                           {"body", server.url("/" + std::string(source) + "/agent.gz")}});
        out.push_back(jobs_reply(jobs, version));
        return out;
    }
};

std::string sha256_file(const fs::path& path) { return multi_hasher::sha256_hex(slurp(path)); }

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The targets of the address requests, in order.
std::vector<std::string> download_url_requests(const rig::Server& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) {
        const std::string target = r["target"];
        if (target.starts_with(DOWNLOAD_URL)) out.push_back(target);
    }
    return out;
}

// In the namespace child, before the agent starts: the child subreaper (an
// agent that re-starts itself leaves its new process to us) and umask 022.
void adopt_orphans(Scene& scene) {
    scene.inside.push_back([] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ::umask(022);
    });
}

// This process's children running the agent's copy (by /proc/<pid>/status).
std::vector<pid_t> own_agent_children() {
    std::vector<pid_t> out;
    const std::string parent = std::to_string(::getpid());
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(it->path() / "status");
        bool named = false, ours = false;
        for (std::string line; std::getline(in, line);) {
            if (line == "Name:\tagent.exe") named = true;
            if (line == "PPid:\t" + parent) ours = true;
        }
        if (named && ours) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

std::vector<std::string> cmdline_of(pid_t pid) {
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    std::string word;
    for (char c : text) {
        if (c == '\0') {
            out.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    return out;
}

// Stops `pid` with SIGTERM (SIGKILL after 15 s) and reaps it; its wait status.
int stop_and_reap(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return status;
}

// Runs in the namespace after the old process ended: the process that took
// its place (our child now), its arguments, and whether it sent a heartbeat
// with the new version; then it is stopped and reaped.
std::string take_over_report(const rig::Server& api, const std::string& new_version) {
    json report = {{"children", 0}, {"cmdline", json::array()}, {"new_heartbeat", false}};
    std::vector<pid_t> children;
    for (int i = 0; i < 500 && children.empty(); ++i) {
        children = own_agent_children();
        if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    report["children"] = children.size();
    if (children.empty()) return report.dump();
    const pid_t pid = children.front();
    report["cmdline"] = cmdline_of(pid);
    for (int i = 0; i < 3000; ++i) {
        bool seen = false;
        for (auto& r : api.requests())
            if (r["target"] == HEARTBEAT && header(r, "dudizhash") == new_version) seen = true;
        if (seen) {
            report["new_heartbeat"] = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t other : children) stop_and_reap(other);
    return report.dump();
}

// The first heartbeat that does not carry the old version, and what it carries.
std::optional<std::string> first_new_dudizhash(const rig::Server& api) {
    for (auto& r : api.requests()) {
        if (r["target"] != HEARTBEAT) continue;
        auto hash = header(r, "dudizhash");
        if (hash != own_version()) return hash.value_or("<none>");
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------

TEST(AgentUpdate, ATemporaryRunReplacesItselfAndRestartsWithItsOwnArgumentsLessTheAuthenticator) {
    if (!is_root()) GTEST_SKIP() << UPDATE_SKIP_TEXT;
    struct Case {
        const char* name;
        std::vector<std::string> extra;  // after the arguments that come back
    };
    for (const Case& c : {Case{"plain", {}}, Case{"with --auth", {"--auth", "A"}}}) {
        SCOPED_TRACE(c.name);
        ServiceScene s(json::array(), ServiceScene::Store::Seeded, "", false);
        const NewBuild build = new_build(s.scene.host.tmp());
        PackageStorage storage(build.package);
        s.serve(json::array(), storage.api_defaults(build.digest));
        adopt_orphans(s.scene);
        const fs::path log_dir = s.scene.folder.scratch() / "run-logs";
        const std::vector<std::string> kept = {"--url",          s.scene.url(), "--no-install", "--no-rts",
                                               "--debug",        "--ignore-admin", "--log-dir", log_dir.native()};
        std::vector<std::string> args = kept;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto o = start(s.scene, {.args = args, .timeout = std::chrono::seconds(60)},
                             [&] { return take_over_report(*s.scene.server, build.digest); });
        if (!o) GTEST_SKIP() << UPDATE_SKIP_TEXT;
        const std::string logs = rig::read_logs(log_dir);
        EXPECT_EQ(o->run.status, 0) << o->run.out;
        EXPECT_FALSE(o->run.timed_out);

        // One failed source, then "s3"; "local" never asked.
        EXPECT_EQ(lines_with(logs, "[WARN][agent::api]").size(), 1u) << logs;
        EXPECT_EQ(lines_with(logs, "Download via cloudfront failed: ").size(), 1u) << logs;
        EXPECT_THAT(download_url_requests(*s.scene.server),
                    ElementsAre(std::string(DOWNLOAD_URL) + "?source=cloudfront",
                                std::string(DOWNLOAD_URL) + "?source=s3"));

        // The new bytes in place, as the owner's to run, and no temp file.
        EXPECT_EQ(sha256_file(s.scene.folder.exe()), build.digest);
        EXPECT_EQ(mode_of(s.scene.folder.exe()), 0744u);
        for (auto& name : listing(s.scene.folder.dir())) EXPECT_FALSE(name.starts_with(".zorv-install-")) << name;

        // The new process: the same arguments (less --auth), the new version.
        const json report = json::parse(o->extra, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << o->extra;
        EXPECT_EQ(report["children"], 1) << logs;
        // Under the emulator the kernel starts the new process as the
        // registered interpreter with the executable's path before the arguments.
        std::vector<std::string> expected = {s.scene.folder.exe().native()};
        if (support::testing::agent_emulated()) expected.insert(expected.begin(), "/usr/bin/qemu-i386");
        expected.insert(expected.end(), kept.begin(), kept.end());
        EXPECT_THAT(report["cmdline"].get<std::vector<std::string>>(), ElementsAreArray(expected));
        EXPECT_TRUE(report["new_heartbeat"].get<bool>());
        EXPECT_EQ(first_new_dudizhash(*s.scene.server), build.digest);
    }
}

TEST(AgentUpdate, AServiceAsksItsServiceManagerForTheRestart) {
    if (!is_root()) GTEST_SKIP() << UPDATE_SKIP_TEXT;
    struct Case {
        const char* name;
        bool with_systemctl;
        const char* restart;
    };
    for (const Case& c : {Case{"systemd", true, "systemctl restart ZORVAgent"},
                          Case{"which finds no systemctl", false, "service ZORVAgent restart"}}) {
        SCOPED_TRACE(c.name);
        ServiceScene s(json::array());
        if (!c.with_systemctl) s.scene.host.init_systems({});
        const NewBuild build = new_build(s.scene.host.tmp());
        PackageStorage storage(build.package);
        s.serve(json::array(), storage.api_defaults(build.digest));
        const auto o = s.run_service("Replaced with new binary", std::chrono::milliseconds(1500));
        if (!o) GTEST_SKIP() << UPDATE_SKIP_TEXT;
        EXPECT_TRUE(o->run.stopped) << o->run.out;
        const std::string logs = s.scene.logs();
        EXPECT_THAT(lines_with(logs, "[ERROR][agent::jobs::evergreen]"), IsEmpty());
        EXPECT_EQ(lines_with(logs, "[INFO][agent::jobs::evergreen]").size(), 2u) << logs;
        EXPECT_THAT(s.scene.host.commands(), Contains(c.restart));
        EXPECT_THAT(s.scene.host.commands(), Not(Contains(HasSubstr(c.with_systemctl ? "service " : "systemctl "))));
        EXPECT_EQ(sha256_file(s.scene.folder.exe()), build.digest);
        EXPECT_EQ(mode_of(s.scene.folder.exe()), 0744u);
        for (auto& name : listing(s.scene.folder.dir())) EXPECT_FALSE(name.starts_with(".zorv-install-")) << name;
    }
}

// A package that must not be used: nothing on disk changes, no process is
// started, the download is not tried again within the delay, and the
// heartbeats' jobs run once the update has given up.
TEST(AgentUpdate, APackageThatDoesNotMatchOrDoesNotUnpackChangesNothingAndTheJobsGoOn) {
    if (!is_root()) GTEST_SKIP() << UPDATE_SKIP_TEXT;
    struct Case {
        const char* name;
        bool gzip;            // served packed, or as the bare executable
        bool announce_other;  // announce another digest than the package's
    };
    for (const Case& c : {Case{"a digest that does not match", true, true}, Case{"not gzip", false, false}}) {
        SCOPED_TRACE(c.name);
        ServiceScene s(json::array(), ServiceScene::Store::Seeded, "", false);
        const NewBuild build = new_build(s.scene.host.tmp());
        PackageStorage storage(c.gzip ? build.package : build.bytes);
        const std::string announced = c.announce_other ? multi_hasher::sha256_hex("another build") : build.digest;
        const std::string error = c.announce_other ? "Could not verify new agent: SHA-256 " + build.digest +
                                                         " does not match the announced version " + announced
                                                   : "Could not decompress new package: invalid gzip header";
        // Every reply after the first carries a job, which runs once the update gave up.
        const json fetch_logs = json::array({{{"type", "fetch-logs"}, {"id", "9"}}});
        s.serve(json::array({jobs_reply(json::array(), announced)}), storage.api_defaults(announced, fetch_logs));
        adopt_orphans(s.scene);
        s.scene.folder.write("logs/keep.txt", "not the agent's\n");
        const std::string exe_sha = sha256_file(s.scene.folder.exe());
        const auto before = listing(s.scene.folder.dir());
        const auto o = start(s.scene,
                             {.args = {"--url", "{url}", "--no-install", "--no-rts", "--debug", "--ignore-admin",
                                       "--log-dir", s.scene.path("logs").native(), "--interval", "1"},
                              .timeout = std::chrono::seconds(60),
                              .stop_at_log = "Executing Fetching Logs",
                              .linger = std::chrono::milliseconds(4000),
                              .stop_signal = SIGTERM},
                             [] {
                                 // Any process started is ours now: counted, stopped and reaped.
                                 const auto started = own_agent_children();
                                 for (pid_t pid : started) stop_and_reap(pid);
                                 return std::to_string(started.size());
                             });
        if (!o) GTEST_SKIP() << UPDATE_SKIP_TEXT;
        const std::string logs = s.scene.logs();
        EXPECT_TRUE(o->run.stopped) << logs;
        EXPECT_THAT(lines_with(logs, "[ERROR][agent::jobs::evergreen]"), ElementsAre(HasSubstr("] " + error))) << logs;
        EXPECT_EQ(sha256_file(s.scene.folder.exe()), exe_sha);
        EXPECT_EQ(listing(s.scene.folder.dir()), before);
        EXPECT_EQ(o->extra, "0") << "no process was started";
        EXPECT_THAT(download_url_requests(*s.scene.server),
                    ElementsAre(std::string(DOWNLOAD_URL) + "?source=cloudfront",
                                std::string(DOWNLOAD_URL) + "?source=s3"));
        // The later heartbeats announce the same version, and their jobs run instead.
        EXPECT_GE(s.requests(HEARTBEAT).size(), 2u) << ::testing::PrintToString(request_lines(*s.scene.server));
        EXPECT_EQ(lines_with(logs, "Delaying evergreen check for 24 hours").size(), 1u) << logs;
        const auto completions = s.requests(COMPLETE_JOB);
        ASSERT_FALSE(completions.empty()) << "the later replies' jobs ran";
        EXPECT_EQ(header(completions[0], "job"), "9");
    }
}

}  // namespace
