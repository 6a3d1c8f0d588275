// The native agent run under qemu-x86_64, a user-mode emulator of the same
// kind as the 32-bit executable's qemu-i386: the arguments it was started
// with (the emulator serves its own stand-in for /proc/self/cmdline) and its
// own image (stat of /proc/self/exe describes the emulator) must still be the
// program's. Skipped for the 32-bit run, where every case runs emulated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/command.hpp"
#include "support/testing/agent_under_test.hpp"
#include "tests/e2e_scene.hpp"

namespace agent_emulated_self_test {

using namespace e2e;

// Whether `path` is an x86-64 ELF file (what qemu-x86_64 runs).
bool is_x86_64_elf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[20] = {};
    in.read(head, sizeof head);
    return in && std::string_view(head, 4) == "\x7f" "ELF" && head[4] == 2 && head[18] == 62 && head[19] == 0;
}

std::string shown(const std::expected<support::CommandOutput, support::IoError>& r) {
    if (!r) return "cannot run: " + r.error().display();
    return "status " + std::to_string(r->exit_code().value_or(-1)) + "\n" + r->out + r->err;
}

TEST(AgentUnderUserModeEmulator, ArgumentsAndTheInstalledCopyAreTheProgramsOwn) {
    if (support::testing::agent_emulated()) GTEST_SKIP() << "the emulated run covers this with every case";
    auto qemu = support::find_program("qemu-x86_64", support::default_search_path());
    if (!qemu) GTEST_SKIP() << "qemu-x86_64 is missing (package qemu-user)";
    if (!is_x86_64_elf(support::testing::agent_exe())) GTEST_SKIP() << "the agent under test is no x86-64 program";
    Scene scene;
    const std::string exe = scene.folder.exe().native();
    const std::string fakes = scene.host.fakes_dir().native();
    const std::string installed = std::string(INSTALLED_DIR) + "/agent.exe";
    const auto failures = in_scene(scene, [&] {
        rig::Checks checks;
        ::setenv("PATH", fakes.c_str(), 1);
        const support::CommandDeadline deadline{.limit = std::chrono::seconds(120)};
        auto run = [&](std::vector<std::string> argv, bool emulated) {
            if (emulated) argv.insert(argv.begin(), *qemu);
            return shown(support::run_command(argv, support::HostRoot::real(), support::DEFAULT_OUTPUT_LIMIT, deadline));
        };
        // The same words, the same answers.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-V"}, {"--help"}, {"survey", "--help"}, {"--bogus"}}) {
            std::vector<std::string> argv = {exe};
            argv.insert(argv.end(), args.begin(), args.end());
            checks.equal(run(argv, true), run(argv, false), "emulated " + args.front());
        }
        // The unattended installation copies the program itself.
        const std::string install = run({exe, "--url", "http://127.0.0.1:1", "--auth", "A", "--no-verify"}, true);
        checks.expect(install.starts_with("status 0\n"), "emulated installation: " + install);
        checks.expect(slurp(installed) == slurp(exe), "the installed copy differs from the program");
        return checks.failures();
    });
    if (!failures) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(*failures, "");
}

}  // namespace agent_emulated_self_test
