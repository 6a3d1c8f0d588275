// The built agent's recovery uploads and web downloads, end to end: a script
// (`--run`) uploads by SFTP with a password and by SCP with a key to the
// test sshd, and fetches from the loopback server into a file on a 1 MiB
// tmpfs; at the prompt (`--repl`, on a terminal) an upload prints true and
// nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e_scene.hpp"
#include "tests/rig/pty.hpp"
#include "tests/rig/sshd.hpp"

// Named (not anonymous): the end-to-end files share unity batches.
namespace recovery_e2e {

using namespace e2e;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// A Lua string literal for any bytes.
std::string lua_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        out += '\\';
        out += std::to_string(c);
    }
    return out + "\"";
}

TEST(AgentRecovery, ScriptUploadBySftpWithPasswordArrivesByteExact) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    rig::Sshd sshd;
    Scene scene;
    // Larger than any one write, so the copy takes several.
    const std::string content = random_bytes((5 << 20) + 12345, 1);
    const auto local = scene.folder.write("big.bin", content);
    const std::string host = "127.0.0.1:" + std::to_string(sshd.port());
    scene.folder.write("up.lua", "local c = zorv.recovery.sftp(" + lua_literal(host) + ", " + lua_literal(sshd.user()) +
                                     ", " + lua_literal(sshd.password()) + ")\n"
                                     "local ok, err = c:upload_file(" + lua_literal(local.native()) + ", " +
                                     lua_literal((sshd.home() / "big").native()) + ")\n"
                                     "zorv.out(tostring(ok) .. ' ' .. tostring(err))\n");
    const auto o = start(scene, {.args = {"--run", "{dir}/up.lua"}, .timeout = 120s});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_FALSE(o->run.timed_out);
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    EXPECT_EQ(o->run.out, "true nil\n") << o->run.err << "\n" << sshd.log();
    EXPECT_TRUE(slurp(sshd.home_on_host() / "big") == content) << "the copy differs";
    EXPECT_THAT(sshd.log(), HasSubstr("Accepted password for " + sshd.user()));
}

// `scp` targets always go to port 22: the agent and an sshd on 127.0.0.1:22
// share a network namespace of their own.
TEST(AgentRecovery, ScriptUploadByScpWithKeyToPort22ArrivesByteExact) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    Scene scene;
    const std::string content = random_bytes(1000, 2);
    const auto local = scene.folder.write("small.bin", content);
    const auto key = rig::make_ssh_key("ed25519");
    rig::NamespaceSetup setup = rig::agent_setup();
    setup.own_network = true;
    const auto ns = rig::in_namespace(setup, scene.folder.scratch(), [&] {
        lay_out(scene);
        rig::Checks checks;
        std::unique_ptr<rig::Sshd> sshd;
        try {
            sshd = std::make_unique<rig::Sshd>(rig::SshdOptions{.port = 22});
        } catch (const std::exception& e) {
            return std::pair{0, std::string("sshd on port 22: ") + e.what()};
        }
        sshd->authorize(key.public_line);
        const std::string remote = (sshd->home() / "small").native();
        scene.folder.write("scp.lua", "local c = zorv.recovery.scp('127.0.0.1', " + lua_literal(sshd->user()) +
                                          ", nil, " + lua_literal(key.private_text) + ", nil)\n"
                                          "local ok, err = c:upload_file(" + lua_literal(local.native()) + ", " +
                                          lua_literal(remote) + ")\n"
                                          "zorv.out(tostring(ok) .. ' ' .. tostring(err))\n");
        const auto r = rig::run_agent(scene.folder, scene.host.fakes_dir(),
                                      {.args = {"--run", (scene.folder / "scp.lua").native()}, .timeout = 120s},
                                      scene.folder.scratch() / "io");
        checks.equal(static_cast<unsigned>(r.status), 0u, "status");
        checks.equal(r.out, std::string("true nil\n"), "output (stderr: " + r.err + "; sshd: " + sshd->log() + ")");
        checks.expect(slurp(sshd->home_on_host() / "small") == content, "the copy differs");
        checks.expect(sshd->log().find("Accepted publickey for " + sshd->user()) != std::string::npos,
                      "sshd logged no key login: " + sshd->log());
        return std::pair{0, checks.failures()};
    });
    if (ns.skipped) GTEST_SKIP() << "the namespace rig needs mount, UTS and network namespaces (root): " << ns.text;
    EXPECT_EQ(ns.status, 0) << ns.text;
    EXPECT_EQ(ns.text, "");
}

// The folder of the small file system inside the agent's namespace.
const std::string SMALL_DIR = "/opt/small";

// What a 1 MiB tmpfs holds after download_file of a body into SMALL_DIR/f.
struct DownloadCase {
    std::string name;
    std::size_t body_size;
    std::optional<std::string> existing;  // SMALL_DIR/f before the run
    std::string out_has;                  // in the script's "<ok> <error>" line
    bool body_stored;                     // else the file is as it was
};

TEST(AgentRecovery, DownloadFileOntoASmallTmpfsReplacesOnlyAfterTheWholeBody) {
    const std::vector<DownloadCase> cases{
        {"a body that fits makes the file", 600 << 10, std::nullopt, "true nil", true},
        {"a body that fits replaces a file", 300 << 10, std::string(400 << 10, 'o'), "true nil", true},
        // The old file and the new body do not both fit: the write fails
        // before anything was replaced.
        {"a body larger than the disk leaves the file",
         (1 << 20) + (100 << 10),
         "old content\n",
         "false runtime error: No space left on device (os error 28)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text bytes: the rig's script carries the body as JSON text.
        std::string body(c.body_size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i * 7 % 26);
        Scene scene;
        scene.serve(json::array({{{"method", "GET"}, {"path", "/body"}, {"status", 200}, {"body", body}}}));
        scene.inside.push_back([existing = c.existing] {
            ::mkdir(SMALL_DIR.c_str(), 0755);
            if (::mount("tmpfs", SMALL_DIR.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return;
            if (existing) write_file(SMALL_DIR + "/f", *existing, 0640);
        });
        scene.capture = {SMALL_DIR + "/f"};
        scene.folder.write("dl.lua", "local c = zorv.web.new('" + scene.url() + "/body')\n"
                                     "local ok, err = pcall(c.download_file, c, '" + SMALL_DIR + "/f')\n"
                                     "zorv.out(tostring(ok) .. ' ' .. tostring(err))\n");
        const auto o = start(scene, {.args = {"--run", "{dir}/dl.lua"}}, [] {
            // What the folder holds afterwards, and the file's mode.
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(SMALL_DIR)) names.push_back(e.path().filename().native());
            std::sort(names.begin(), names.end());
            std::string text;
            for (const auto& n : names) text += n + ";";
            struct stat st{};
            if (::stat((SMALL_DIR + "/f").c_str(), &st) == 0) text += " mode " + std::to_string(st.st_mode & 07777);
            return text;
        });
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_EQ(o->run.status, 0) << o->run.err;
        EXPECT_THAT(o->run.out, HasSubstr(c.out_has)) << o->run.err;
        const auto stored = o->files.at(SMALL_DIR + "/f");
        ASSERT_TRUE(stored.has_value());
        if (c.body_stored) {
            EXPECT_TRUE(*stored == body) << "the file holds " << stored->size() << " bytes";
        } else {
            EXPECT_EQ(*stored, *c.existing);
        }
        // No temporary file left beside it; an existing file keeps its mode.
        const std::string mode = c.existing ? " mode 416" : "";  // 0640
        if (c.existing) {
            EXPECT_EQ(o->extra, "f;" + mode);
        } else {
            EXPECT_THAT(o->extra, ::testing::StartsWith("f; mode "));
        }
        ASSERT_NE(scene.server, nullptr);
        EXPECT_EQ(request_lines(*scene.server), std::vector<std::string>{"GET /body"});
    }
}

// At the prompt, as a new user tries it: an upload prints true, the copy is
// byte-exact, and nothing is logged on the terminal.
TEST(AgentRecovery, PromptUploadPrintsTrueAndLogsNothing) {
    if (auto reason = rig::sshd_unavailable()) GTEST_SKIP() << *reason;
    rig::Sshd sshd;
    Scene scene;
    const std::string content = random_bytes(200000, 3);
    const auto local = scene.folder.write("p.bin", content);
    std::vector<std::string> argv = {scene.folder.exe().native(), "--repl"};
    const auto env = agent_env(scene);
    // Short lines: a line wider than the terminal would be redrawn across rows.
    const std::vector<std::string> lines = {
        "p = '" + local.native() + "'",
        "h = '" + sshd.home().native() + "/x'",
        "u = '" + sshd.user() + "'",
        "w = '" + sshd.password() + "'",
        "c = zorv.recovery.sftp('127.0.0.1:" + std::to_string(sshd.port()) + "', u, w)",
    };
    const auto failures = in_scene(scene, [&] {
        rig::Checks checks;
        rig::PtyChild pty(scene.folder.exe().native(), argv, env);
        if (!pty.started()) return std::string("no terminal child");
        const auto sees = [&](const std::string& text, std::chrono::milliseconds timeout = 30s) {
            const bool seen = pty.wait_for(text, timeout);
            checks.expect(seen, "never saw [" + text + "]; after the last text: [" + std::string(pty.unread()) + "]");
            return seen;
        };
        // Types `line`; the terminal then shows only `shown` and the next
        // prompt after its echo (nothing logged, no error).
        const auto quiet = [&](const std::string& line, const std::string& shown) {
            pty.write(line);
            pty.write(rig::ENTER);
            if (!sees(line) || !sees("> ", 60s)) return false;
            const std::string all = pty.output();
            const std::string after = all.substr(all.rfind(line) + line.size());
            checks.equal(after, "\r\n" + shown + "> ", "the terminal after [" + line + "]");
            return after == "\r\n" + shown + "> ";
        };
        if (!sees("> ")) return checks.failures();
        for (const auto& line : lines)
            if (!quiet(line, "")) return checks.failures();
        if (!quiet("zorv.out(tostring(c:upload_file(p, h)))", "true\r\n")) return checks.failures();
        pty.write(rig::CTRL_D);
        const auto ended = pty.wait_exit(30s);
        checks.expect(ended && ended->exited_with(0), "the prompt did not end with status 0: [" + pty.output() + "]");
        return checks.failures();
    });
    if (!failures) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(*failures, "");
    EXPECT_TRUE(slurp(sshd.home_on_host() / "x") == content) << "the copy differs";
}

}  // namespace recovery_e2e
