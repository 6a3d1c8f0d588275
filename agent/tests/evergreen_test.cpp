// The self-update: the thread against the loopback server (package download,
// unpacking, the check against the announced version), and the replacement of
// a temp copy named as the running program, with the service manager faked on
// the search path and the process end caught by the quick-exit hook.
#include "agent/jobs/evergreen.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/config/command_line.hpp"
#include "agent/config/exe_path.hpp"
#include "agent/flow/agent_flow.hpp"
#include "agent/jobs/agent_version.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/tests/api_test_util.hpp"
#include "agent_web/tests/rig.hpp"
#include "compressor/compressor.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/fatal.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"
#include "support/text.hpp"
#include "tests/rig/fake_host.hpp"
#include "tests/rig/namespace.hpp"

namespace agent::jobs::evergreen_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::slurp;
using support::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The two scripts differ in their comment line, which is enough to give them different bytes and
// digests; both are valid programs that end with status 0.
constexpr std::string_view OLD_AGENT = "#!/bin/sh\n# the running agent\nexit 0\n";
constexpr std::string_view NEW_AGENT = "#!/bin/sh\n# the new agent\nexit 0\n";

// A failure text (the replacement's errors are plain texts) that satisfies `inner`.
MATCHER_P(FailsWith, inner,
          "fails with a text that " + ::testing::DescribeMatcher<const std::string&>(inner, negation)) {
    // Success has to be ruled out first, because error() may be read only when no value is
    // present.
    if (arg.has_value()) {
        *result_listener << "succeeded";
        return false;
    }
    *result_listener << "fails with \"" << arg.error() << "\"";
    // The conversion to a Matcher lets `inner` be a plain string, compared for equality, or a
    // matcher such as HasSubstr.
    return ::testing::ExplainMatchResult(::testing::Matcher<const std::string&>(inner), arg.error(), result_listener);
}

// Thrown by the quick-exit hook, so that the code which would end the process unwinds to the test
// with its status instead.
struct EvergreenExit {
    int status;
};

// `thread_main` and `replace_executable` see `<dir>/agent.exe` as the running
// program; a process end throws EvergreenExit instead.
class RunningCopy {
public:
    // The order matters: the file is written and made executable before stat reads its identity,
    // and the overrides are set once that identity is known.
    explicit RunningCopy(fs::path dir, std::string_view bytes = OLD_AGENT) : dir_(std::move(dir)) {
        exe_ = dir_ / "agent.exe";
        fs::create_directories(dir_);
        write_bytes(exe_, bytes);
        ::chmod(exe_.c_str(), 0755);
        struct stat st {};
        EXPECT_EQ(::stat(exe_.c_str(), &st), 0);
        // Path and identity (device and inode) are stored separately. A test can later put another
        // file at the path while the recorded identity still means the original, which is how the
        // swapped-path cases work.
        config::override_current_exe(exe_);
        config::override_running_image(config::FileIdentity{.device = st.st_dev, .inode = st.st_ino});
        // The throw needs a catch on the same thread. If the hook fired inside a std::thread body,
        // the exception would escape it and terminate the test binary.
        support::set_quick_exit_hook([](int status) { throw EvergreenExit{status}; });
    }
    // Hook and overrides are global to the process, so they are cleared here, or later tests would
    // still see a program whose folder is gone. The files themselves are left to whoever owns the
    // folder.
    ~RunningCopy() {
        support::set_quick_exit_hook({});
        config::override_running_image(std::nullopt);
        config::override_current_exe(std::nullopt);
    }
    // A copy's destructor would clear the overrides while the original still relies on them.
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    // Returns void because ASSERT_NE needs that. A failed open leaves this function but does not
    // stop its caller.
    static void write_bytes(const fs::path& path, std::string_view bytes) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const fs::path& exe() const { return exe_; }
    std::string bytes() const { return slurp(exe_); }
    // The folder's names, sorted: a temp file left behind shows here.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().native());
        // The iteration order of a directory is unspecified; sorting makes exact comparisons
        // possible.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Uses lstat, so a link at the path would show its own mode and not its target's. The mask
    // keeps the permission bits plus setuid, setgid and sticky; 0 means that nothing could be read
    // there.
    unsigned mode() const {
        struct stat st {};
        return ::lstat(exe_.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

private:
    fs::path dir_;
    fs::path exe_;
};

// The service manager's fakes: `which` finds systemctl only when asked to.
class ServiceFakes : public rig::FakeHost {
public:
    // Both managers get the same status, so a test can set a failing restart without caring which
    // of them is chosen.
    explicit ServiceFakes(bool with_systemctl, int restart_status = 0) {
        init_systems(with_systemctl ? std::set<std::string>{"systemctl"} : std::set<std::string>{});
        command("systemctl", {.status = restart_status});
        command("service", {.status = restart_status});
    }
};

// Selects the branch that restarts through the service manager and returns. The address is a
// filler: run_update overwrites it, and the tests that call replace_executable directly give it no
// API client.
config::AgentConfig service_config() {
    auto c = api::test_util::config_for("http://127.0.0.1:1");
    c.options.service = true;
    return c;
}

// Selects the other branch, where the replacement starts the new program itself and then ends this
// process.
config::AgentConfig temporary_config() {
    auto c = api::test_util::config_for("http://127.0.0.1:1");
    c.options.no_install = true;
    return c;
}

// Keeps the log's order and puts the target in front, so the assertions also pin which module
// wrote a line.
std::vector<std::string> lines_at(const CaptureLog& log, Level level) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level == level) out.push_back(r.target + ": " + r.message);
    return out;
}

std::string gzip(std::string_view bytes) { return compressor::compress(bytes, 1).value(); }

// The package's storage, and the API server whose "cloudfront" address leads there.
struct PackageServers {
    // Must stay declared before `api`: members are initialized in declaration order, and the
    // script of `api` contains the address of the running storage server.
    rig::Server storage;
    rig::Server api;
    // The package goes in as base64 because a JSON string cannot carry arbitrary gzip bytes.
    explicit PackageServers(const std::string& package)
        : storage(rig::ServerOptions{.script = json::array({{{"method", "GET"},
                                                              {"path", "/package.gz"},
                                                              {"body_b64", support::base64_encode(package)}}})}),
          api(rig::ServerOptions{.script = json::array({{{"method", "GET"},
                                                          {"path", "/api/agents/downloadUrl?source=cloudfront"},
                                                          {"body", storage.url("/package.gz")}}})}) {}
};

struct UpdateEnding {
    std::optional<int> exit_status;  // the process end, when it came
    bool end_notice = false;
};

// Runs the update thread's body on this thread, with a client on `api_url`
// whose reply cap lets the package cases through.
std::shared_ptr<flow::SharedApi> update_client(const config::AgentConfig& config, std::uint64_t reply_cap) {
    // The limits are set before the client is moved into the shared object, so no other thread can
    // be using it meanwhile.
    auto client = api::test_util::make_client(config);
    auto limits = rig::short_limits();
    limits.max_reply_body = reply_cap;
    client.web().set_limits(limits);
    return std::make_shared<flow::SharedApi>(std::move(client));
}

UpdateEnding run_update(config::AgentConfig config, const std::string& api_url, const std::string& version,
                        const support::HostRoot& root, std::uint64_t reply_cap = 64ull << 20) {
    // The address has to be in place before the client is built from this config, and the client
    // has to be built before the config is moved into thread_main.
    config.options.api_url = api_url;
    auto api = update_client(config, reply_cap);
    auto activity = std::make_shared<flow::JobActivity>(10);
    UpdateEnding ending;
    try {
        evergreen::thread_main(std::move(config), api, version, activity, root);
    } catch (const EvergreenExit& exit) {
        ending.exit_status = exit.status;
    }
    // Read after both ways out, so a run that ended in EvergreenExit would still report whether
    // the notice was given.
    ending.end_notice = activity->take_update_ended();
    return ending;
}

// ---- the check against the announced version ---------------------------

TEST(EvergreenThread, ThePackageMustBeTheAnnouncedVersionAndNotTheRunningOne) {
    // The version is the SHA-256 of the unpacked program, not of the gzip package that travels.
    const std::string digest = multi_hasher::sha256_hex(NEW_AGENT);
    const std::string other = multi_hasher::sha256_hex("another build");
    struct Case {
        const char* name;
        std::string announced;
        std::optional<std::string> refusal;  // absent: accepted
    };
    // Only the letters a to f change, so this is the same digest in another spelling and has to be
    // accepted.
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const Case& c : {
             Case{"the digest", digest, std::nullopt},
             Case{"the digest in upper case", upper, std::nullopt},
             Case{"another digest", other,
                  "Could not verify new agent: SHA-256 " + digest + " does not match the announced version " + other},
         }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RunningCopy copy(tmp / "agent");
        const ServiceFakes fakes(true);
        PackageServers servers(gzip(NEW_AGENT));
        CaptureLog log;
        // The case's announced version is the single input that varies; the package always unpacks
        // to NEW_AGENT.
        const auto ending = run_update(service_config(), servers.api.url(""), c.announced, fakes.root());
        // A service update returns normally, since the restart is left to the service manager.
        EXPECT_FALSE(ending.exit_status);
        EXPECT_TRUE(ending.end_notice);
        // Holds for both outcomes: neither a replacement nor a refusal may leave a temporary file
        // beside the executable.
        EXPECT_THAT(copy.listing(), ElementsAre("agent.exe"));
        if (c.refusal) {
            EXPECT_THAT(lines_at(log, Level::Error), ElementsAre("agent::jobs::evergreen: " + *c.refusal));
            EXPECT_EQ(copy.bytes(), OLD_AGENT);
            // A refusal comes before the restart step, so the service is not disturbed for a
            // package that was turned down.
            EXPECT_THAT(fakes.commands(), IsEmpty());
        } else {
            EXPECT_THAT(lines_at(log, Level::Error), IsEmpty());
            EXPECT_EQ(copy.bytes(), NEW_AGENT);
            EXPECT_THAT(fakes.commands(), ElementsAre("systemctl restart ZORVAgent"));
            EXPECT_TRUE(log.contains(Level::Info, "Replaced with new binary"));
        }
    }
}

TEST(EvergreenThread, APackageOfTheRunningVersionIsRefused) {
    // The running program here is this test binary: its own bytes are the running version.
    const std::string running = slurp("/proc/self/exe");
    // Precondition of the test: the running version is the digest of this binary. As the same
    // digest is announced below, the comparison with the announced version passes, and what
    // refuses the package is the separate check against the running version.
    ASSERT_EQ(multi_hasher::sha256_hex(running), agent_version());
    TempDir tmp;
    RunningCopy copy(tmp / "agent");
    const ServiceFakes fakes(true);
    PackageServers servers(gzip(running));
    CaptureLog log;
    // An instrumented build of this binary is large: the client's own cap.
    const auto ending =
        run_update(service_config(), servers.api.url(""), agent_version(), fakes.root(), 256ull << 20);
    EXPECT_TRUE(ending.end_notice);
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::evergreen: Could not verify new agent: the package is the running version"));
    // The copy holds neither the running version nor the package, so an accidental replacement
    // would show here.
    EXPECT_EQ(copy.bytes(), OLD_AGENT);
    EXPECT_THAT(copy.listing(), ElementsAre("agent.exe"));
    EXPECT_THAT(fakes.commands(), IsEmpty());
}

// ---- packages that do not unpack ------------------------------------------

TEST(EvergreenThread, APackageThatDoesNotUnpackLeavesTheExecutableAlone) {
    const std::string good = gzip(NEW_AGENT);
    // 257 members of 1 MiB of zeros each: past the 256 MiB the unpacking allows.
    const std::string member = compressor::compress(std::string(1 << 20, '\0'), 9).value();
    // Gzip members written one after another form one valid stream. Runs of zeros shrink about a
    // thousandfold, so the 257 members stay far below the reply cap of the download, and it is the
    // unpacking limit that stops them.
    std::string bomb;
    for (int i = 0; i < 257; ++i) bomb += member;
    struct Case {
        const char* name;
        std::string package;
        const char* text;
    };
    for (const Case& c : {
             Case{"not gzip", std::string(NEW_AGENT), "invalid gzip header"},
             Case{"truncated", good.substr(0, good.size() - 6), "unexpected end of gzip stream"},
             Case{"a gzip bomb", bomb, "gzip stream expands beyond the limit"},
         }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RunningCopy copy(tmp / "agent");
        const ServiceFakes fakes(true);
        PackageServers servers(c.package);
        CaptureLog log;
        const auto ending = run_update(service_config(), servers.api.url(""),
                                       multi_hasher::sha256_hex(NEW_AGENT), fakes.root());
        EXPECT_TRUE(ending.end_notice);
        // Shows that the package arrived in full, which places the failure in the unpacking and
        // not in the download.
        EXPECT_TRUE(log.contains(Level::Debug, "Downloaded new version with " + std::to_string(c.package.size()) +
                                                   " bytes"));
        EXPECT_THAT(lines_at(log, Level::Error),
                    ElementsAre(std::string("agent::jobs::evergreen: Could not decompress new package: ") + c.text));
        EXPECT_EQ(copy.bytes(), OLD_AGENT);
        EXPECT_THAT(copy.listing(), ElementsAre("agent.exe"));
        EXPECT_THAT(fakes.commands(), IsEmpty());
    }
}

TEST(EvergreenThread, AFailedDownloadEndsWithItsTextAndTheEndNotice) {
    // The prefix matches the address request whatever its `source` value, so no source ever yields
    // a download address.
    rig::Server api(rig::ServerOptions{
        .defaults = json::array({{{"path_prefix", "/api/agents/downloadUrl"}, {"status", 404}, {"body", "no"}}})});
    TempDir tmp;
    RunningCopy copy(tmp / "agent");
    const ServiceFakes fakes(true);
    CaptureLog log;
    const auto ending = run_update(service_config(), api.url(""), multi_hasher::sha256_hex(NEW_AGENT), fakes.root());
    EXPECT_TRUE(ending.end_notice);
    // The start is announced before any download is tried, so this line appears for a failed
    // update as well.
    EXPECT_THAT(lines_at(log, Level::Info), ::testing::Contains("agent::jobs::evergreen: Updating DIZ Oruzi"));
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::evergreen: Could not download new agent: All download sources failed"));
    EXPECT_EQ(copy.bytes(), OLD_AGENT);
    EXPECT_THAT(fakes.commands(), IsEmpty());
}

TEST(EvergreenThread, TheClientStaysLockedFromTheFirstSourceToTheLastByte) {
    // The first source fails with 404 and the second is held until released. That opens a window
    // in which the update has moved from one source to the next and is still waiting for bytes.
    rig::Server storage(rig::ServerOptions{
        .script = json::array({{{"method", "GET"}, {"path", "/cloudfront.gz"}, {"status", 404}},
                               {{"method", "GET"},
                                {"path", "/s3.gz"},
                                {"hold", "package"},
                                {"body_b64", support::base64_encode(gzip(NEW_AGENT))}}})});
    rig::Server api_server(rig::ServerOptions{
        .script = json::array({{{"method", "GET"},
                                {"path", "/api/agents/downloadUrl?source=cloudfront"},
                                {"body", storage.url("/cloudfront.gz")}},
                               {{"method", "GET"},
                                {"path", "/api/agents/downloadUrl?source=s3"},
                                {"body", storage.url("/s3.gz")}}})});
    TempDir tmp;
    RunningCopy copy(tmp / "agent");
    const ServiceFakes fakes(true);
    auto config = service_config();
    config.options.api_url = api_server.url("");
    auto api = update_client(config, 1 << 20);
    auto activity = std::make_shared<flow::JobActivity>(10);
    // The lambda captures locals by reference, so the thread must be joined before they go. The
    // service config matters too: it keeps the update off the branch that ends the process, whose
    // hook would throw on this thread.
    std::thread update(
        [&] { evergreen::thread_main(config, api, multi_hasher::sha256_hex(NEW_AGENT), activity, fakes.root()); });
    // The package reply is held back: the second source is being fetched.
    bool asked = false;
    // Waits up to 1000 pauses of 2 ms, about two seconds, for the request to show up in the
    // server's record.
    for (int i = 0; i < 1000 && !asked; ++i) {
        for (const auto& r : storage.requests())
            if (r["target"] == "/s3.gz") asked = true;
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(asked);
    // Probed from a thread that does not own the lock, while the reply is still held back: failure
    // to lock means that the update holds it.
    const bool locked_meanwhile = !api->mutex.try_lock();
    // A lock won by the probe must be given back, or the update could block on it and the join
    // below would never return.
    if (!locked_meanwhile) api->mutex.unlock();
    // Has to come before the join, because the update cannot finish without these bytes. The
    // checks up to here are EXPECTs, so a failure among them still reaches the release and the
    // join.
    storage.release("package");
    update.join();
    EXPECT_TRUE(locked_meanwhile) << "the client was free between the sources";
    EXPECT_TRUE(activity->take_update_ended());
    EXPECT_EQ(copy.bytes(), NEW_AGENT);
}

TEST(EvergreenThread, HostileDownloadAnswersAreSkippedAndTheExecutableStays) {
    struct Case {
        const char* name;
        json url_reply;      // the address request's answer (every source)
        json package_reply;  // the package's answer
    };
    // The storage server's address is known only once it runs, so the table holds a marker that
    // the loop replaces.
    const json package_url = {{"body", "@storage@"}};
    for (const Case& c : {
             // The body would be a usable address; the status alone has to disqualify it.
             Case{"an address reply of 500", {{"status", 500}, {"body", "@storage@"}}, {{"body", "x"}}},
             Case{"a file address", {{"body", "file:///etc/shadow"}}, {{"body", "x"}}},
             Case{"a package of 404", package_url, {{"status", 404}, {"body", "missing"}}},
             Case{"a package past the reply cap", package_url, {{"action", "endless"}}},
         }) {
        SCOPED_TRACE(c.name);
        json package_reply = c.package_reply;
        package_reply["path_prefix"] = "/package";
        // Started before the API server, whose reply may need its address.
        rig::Server storage(rig::ServerOptions{.defaults = json::array({package_reply})});
        json url_reply = c.url_reply;
        url_reply["path_prefix"] = "/api/agents/downloadUrl";
        if (url_reply["body"] == "@storage@") url_reply["body"] = storage.url("/package.gz");
        rig::Server api(rig::ServerOptions{.defaults = json::array({url_reply})});
        TempDir tmp;
        RunningCopy copy(tmp / "agent");
        const ServiceFakes fakes(true);
        CaptureLog log;
        const auto ending = run_update(service_config(), api.url(""), multi_hasher::sha256_hex(NEW_AGENT),
                                       fakes.root(), 1 << 20);
        EXPECT_TRUE(ending.end_notice);
        std::vector<std::string> warned;
        // Keeps the part that names the source and drops the reason, which differs between cases:
        // "agent::api: Download via s3 failed: ..." becomes "agent::api: Download via s3". A line
        // without the separator stays whole and would fail the comparison.
        for (const auto& line : lines_at(log, Level::Warn)) warned.push_back(line.substr(0, line.find(" failed: ")));
        // One bad answer does not end the search: the three sources are tried in this order, and
        // the error below follows once the last has failed.
        EXPECT_THAT(warned, ElementsAre("agent::api: Download via cloudfront", "agent::api: Download via s3",
                                        "agent::api: Download via local"));
        EXPECT_THAT(lines_at(log, Level::Error),
                    ElementsAre("agent::jobs::evergreen: Could not download new agent: All download sources failed"));
        EXPECT_EQ(copy.bytes(), OLD_AGENT);
        EXPECT_THAT(copy.listing(), ElementsAre("agent.exe"));
        EXPECT_THAT(fakes.commands(), IsEmpty());
    }
}

// ---- the replacement ---------------------------------------------------------

TEST(EvergreenReplace, APathThatNoLongerNamesTheRunningImageIsNotReplaced) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& exe, const fs::path& sentinel)> swap;
    };
    for (const Case& c : {
             Case{"a link to a sentinel",
                  [](const fs::path& exe, const fs::path& sentinel) {
                      // Creating a link fails on an existing name, so the executable has to go
                      // first.
                      fs::remove(exe);
                      fs::create_symlink(sentinel, exe);
                  }},
             Case{"another file renamed over it",
                  [](const fs::path& exe, const fs::path& sentinel) {
                      // The file is a regular one under the expected name and differs from the
                      // original in its identity, so a check of path or file type would not
                      // notice. The rename consumes "other", which leaves the listing as it was.
                      fs::copy_file(sentinel, exe.parent_path() / "other");
                      fs::rename(exe.parent_path() / "other", exe);
                  }},
             Case{"nothing", [](const fs::path& exe, const fs::path&) { fs::remove(exe); }},
         }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RunningCopy copy(tmp / "agent");
        const fs::path sentinel = tmp.write("sentinel", "sentinel bytes\n", 0755);
        // Must follow the construction of RunningCopy, which has recorded the identity of the
        // original file by now.
        c.swap(copy.exe(), sentinel);
        // Taken after the swap, since the cases differ in what is left: in the last one the folder
        // is empty and has to stay so.
        const auto before = copy.listing();
        const ServiceFakes fakes(true);
        CaptureLog log;
        EXPECT_THAT(evergreen::replace_executable(service_config(), NEW_AGENT, fakes.root()),
                    FailsWith("Could not determine current executable path: " + copy.exe().native() +
                              " is no longer the running executable"));
        // In the link case this shows that nothing was written through the link into its target.
        EXPECT_EQ(slurp(sentinel), "sentinel bytes\n");
        EXPECT_EQ(copy.listing(), before);
        EXPECT_THAT(fakes.commands(), IsEmpty());
    }
}

TEST(EvergreenReplace, TheNewFileIsTheOwnersToRunAndNeverWritableByOthers) {
    struct Case {
        mode_t umask;
        unsigned mode;
    };
    // The results fit a file created with 0744 under the umask: 022 removes write bits that 0744
    // does not grant to others, 0 removes nothing, and 077 strips group and others, giving 0700.
    for (const Case& c : {Case{022, 0744}, Case{0, 0744}, Case{077, 0700}}) {
        SCOPED_TRACE(c.umask);
        TempDir tmp;
        RunningCopy copy(tmp / "agent");
        const ServiceFakes fakes(true);
        // The umask belongs to the whole process, so it is put back right after the call and
        // before any check.
        const mode_t saved = ::umask(c.umask);
        const auto replaced = evergreen::replace_executable(service_config(), NEW_AGENT, fakes.root());
        ::umask(saved);
        EXPECT_THAT(replaced, IsOk());
        EXPECT_EQ(copy.mode(), c.mode);
        EXPECT_EQ(copy.bytes(), NEW_AGENT);
        EXPECT_THAT(copy.listing(), ElementsAre("agent.exe"));
    }
}

TEST(EvergreenReplace, AServiceIsRestartedThroughItsManagerAndTheRestartIsReaped) {
    struct Case {
        const char* name;
        bool with_systemctl;
        int restart_status;
        const char* call;
    };
    for (const Case& c : {
             // The two managers take their arguments in a different order: systemctl has the verb
             // first, service has the name first.
             Case{"systemd", true, 0, "systemctl restart ZORVAgent"},
             Case{"no systemctl", false, 0, "service ZORVAgent restart"},
             Case{"a failing restart", true, 3, "systemctl restart ZORVAgent"},
         }) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RunningCopy copy(tmp / "agent");
        const ServiceFakes fakes(c.with_systemctl, c.restart_status);
        CaptureLog log;
        // Returning means the restart command has ended (it is reaped, so its call is recorded).
        EXPECT_THAT(evergreen::replace_executable(service_config(), NEW_AGENT, fakes.root()), IsOk());
        EXPECT_THAT(fakes.commands(), ElementsAre(c.call));
        EXPECT_THAT(lines_at(log, Level::Info), ElementsAre("agent::jobs::evergreen: Replaced with new binary"));
        if (c.restart_status != 0) {
            EXPECT_THAT(lines_at(log, Level::Warn),
                        ElementsAre("agent::jobs::evergreen: Service restart exited with status 3"));
        } else {
            EXPECT_THAT(lines_at(log, Level::Warn), IsEmpty());
        }
        EXPECT_EQ(copy.bytes(), NEW_AGENT);
    }
}

TEST(EvergreenReplace, ARestartThatCannotStartIsLoggedAndItsTextReturned) {
    TempDir tmp;
    RunningCopy copy(tmp / "agent");
    // A plain FakeHost is used because ServiceFakes would install both manager commands. Here the
    // start itself fails with ENOENT, unlike a restart that runs and exits with an error.
    rig::FakeHost fakes;  // no `which`, no service manager on the search path
    CaptureLog log;
    const std::string error = "No such file or directory (os error 2)";
    EXPECT_THAT(evergreen::replace_executable(service_config(), NEW_AGENT, fakes.root()),
                FailsWith("Could restart service with new version: " + error));
    EXPECT_THAT(lines_at(log, Level::Error),
                ElementsAre("agent::jobs::evergreen: Unable to restart service with new version: " + error));
    // The success line is missing although the failure comes at the restart, so that line is
    // written only after the restart could be started.
    EXPECT_THAT(lines_at(log, Level::Info), IsEmpty());
}

// The arguments the new program was started with, one a line, once it wrote them.
std::optional<std::string> wait_for_file(const fs::path& path) {
    // Tries 1000 times with pauses of 10 ms, about ten seconds. An empty result means that the
    // file never appeared, and it fails the caller's comparison.
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            // The program writes it in one printf; give it time to close.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return slurp(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(EvergreenReplace, ARunThatIsNotAServiceStartsTheNewProgramWithItsArgumentsWithoutAuthAndEnds) {
    TempDir tmp;
    RunningCopy copy(tmp / "agent");
    const fs::path args_file = tmp / "args";
    // "$@" leaves out the program's own name, so the expected text begins with --url. The quoting
    // keeps the redirection intact whatever characters the temp path has.
    const std::string new_agent = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + rig::sh_quote(args_file.native()) + "\n";
    // The end-to-end test has "--auth A"; here the other form.
    std::vector<std::string> argv_text = {"agent.exe", "--url",   "http://127.0.0.1:9", "--no-install",
                                          "--log-dir", tmp.path().native(), "--auth=B", "--debug"};
    // Holds pointers into the strings of argv_text, which must therefore not be changed or
    // destroyed while parse reads them. The parsed result is dropped: the call is made because the
    // replacement hands these recorded arguments on to the new program.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    (void)config::command_line::parse(static_cast<int>(argv.size()), argv.data());
    const ServiceFakes fakes(true);
    CaptureLog log;
    // Stays empty if the replacement returns, so the check for 0 also proves that the process end
    // was reached.
    std::optional<int> exit_status;
    try {
        (void)evergreen::replace_executable(temporary_config(), new_agent, fakes.root());
    } catch (const EvergreenExit& exit) {
        exit_status = exit.status;
    }
    EXPECT_EQ(exit_status, 0);
    // The new program runs on its own, so its output has to be waited for. The text holds every
    // argument in its original order apart from --auth=B.
    EXPECT_EQ(wait_for_file(args_file),
              "--url\nhttp://127.0.0.1:9\n--no-install\n--log-dir\n" + tmp.path().native() + "\n--debug\n");
    EXPECT_THAT(lines_at(log, Level::Error), IsEmpty());
    EXPECT_THAT(fakes.commands(), IsEmpty());
    // The started program is the one now at the executable's path, not a temporary copy elsewhere.
    EXPECT_EQ(copy.bytes(), new_agent);
}

TEST(EvergreenReplace, ANewProgramThatCannotStartIsLoggedAndTheProcessGoesOn) {
    TempDir tmp;
    RunningCopy copy(tmp / "agent");
    const ServiceFakes fakes(true);
    CaptureLog log;
    // No "#!" line and no ELF header: the system cannot execute it.
    const auto replaced = evergreen::replace_executable(temporary_config(), "not a program\n", fakes.root());
    EXPECT_THAT(replaced, FailsWith(HasSubstr("Could not execute new agent: ")));
    const auto errors = lines_at(log, Level::Error);
    // Fatal on purpose, as the next line reads the first element.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("agent::jobs::evergreen: Unable to execute new agent version: "));
}

// ---- write failures (a tmpfs of the mount namespace) -----------------------

TEST(EvergreenReplace, AFolderThatCannotTakeTheNewFileKeepsTheOldExecutable) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    struct Case {
        const char* name;
        bool read_only;
        std::string bytes;
        const char* text;
    };
    for (const Case& c : {
             Case{"a read-only folder", true, std::string(NEW_AGENT),
                  "Could not write new agent file: Read-only file system (os error 30)"},
             Case{"a full tmpfs", false, std::string(2 << 20, 'x'),
                  "Could not write new agent file: No space left on device (os error 28)"},
         }) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        const fs::path mnt = scratch / "mnt";
        fs::create_directories(mnt);
        // The mounts are made in a separate mount namespace, so the host's own folders are
        // untouched. The body gathers its findings as text and returns an empty string when there
        // are none.
        rig::run_in_namespace(
            scratch.path(),
            [&]() -> std::string {
                if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
                    return rig::errno_text("tmpfs");
                std::string problems;
                {
                    // Has to precede the read-only remount, because it writes the executable into
                    // the mounted folder.
                    RunningCopy copy(mnt);
                    if (c.read_only &&
                        ::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m") != 0)
                        return rig::errno_text("read-only remount");
                    const ServiceFakes fakes(true);
                    const auto replaced = evergreen::replace_executable(service_config(), c.bytes, fakes.root());
                    // The value is tested first because error() may be read only after a failure.
                    if (replaced) problems += "the replacement succeeded\n";
                    else if (replaced.error() != c.text) problems += "text: " + replaced.error() + "\n";
                    if (copy.bytes() != OLD_AGENT) problems += "the old executable changed\n";
                    // Catches a leftover temporary file; the names found are added so that the
                    // report shows what remained.
                    if (copy.listing() != std::vector<std::string>{"agent.exe"}) {
                        problems += "listing:";
                        for (auto& n : copy.listing()) problems += " " + n;
                        problems += "\n";
                    }
                    if (!fakes.commands().empty()) problems += "a service command ran\n";
                }
                return problems;
            },
            rig::NamespaceSetup{});
    }
}

}  // namespace
}  // namespace agent::jobs::evergreen_test
