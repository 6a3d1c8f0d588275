#pragma once
// Test rig: fake host commands that record their arguments, in a folder that
// serves as the search path (PATH for a child). The installer's tests also get
// a root prefix holding /etc, /opt and /proc/self/exe.
//
// The calls land in one file, one line per call: the name and its arguments
// joined by blanks ("systemctl enable ZORVAgent").
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"
#include "support/testing/test_support.hpp"

namespace rig {

namespace fs = std::filesystem;

struct FakeCommand {
    int status = 0;
    std::string err;
    std::string out;
};

// Quotes a text for /bin/sh in single quotes.
inline std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

class FakeHost {
public:
    // `prefix_root` false: the root is the real "/" (namespace tests), only the
    // fakes live in the temporary directory.
    explicit FakeHost(bool prefix_root = true) {
        fakes_ = tmp_ / "fakes";
        fs::create_directories(fakes_);
        calls_ = tmp_ / "calls.txt";
        root_.prefix = prefix_root ? tmp_ / "root" : fs::path("/");
        root_.search_path = fakes_.native();
        if (prefix_root) {
            fs::create_directories(root_.prefix / "etc/systemd/system");
            fs::create_directories(root_.prefix / "etc/init.d");
            fs::create_directories(root_.prefix / "etc/init");
            tmp_.write("root/proc/self/exe", "\x7f" "ELF fake agent executable\n", 0755);
        }
    }

    const support::HostRoot& root() const { return root_; }
    fs::path path(const std::string& host_path) const { return root_.path(host_path); }
    const support::testing::TempDir& tmp() const { return tmp_; }

    // The fake `which` answers for these programs only.
    void init_systems(const std::set<std::string>& programs) {
        std::string body = "printf '%s\\n' \"which $*\" >> " + sh_quote(calls_.native()) + "\ncase \"$1\" in\n";
        for (const auto& p : programs) body += "  " + p + ") echo /usr/bin/" + p + "; exit 0;;\n";
        body += "esac\nexit 1\n";
        support::testing::write_script(fakes_, "which", body);
    }

    void command(const std::string& name, const FakeCommand& fake = {}) {
        std::string body = "printf '%s\\n' \"" + name + " $*\" >> " + sh_quote(calls_.native()) + "\n";
        if (!fake.out.empty()) body += "printf '%s' " + sh_quote(fake.out) + "\n";
        if (!fake.err.empty()) body += "printf '%s' " + sh_quote(fake.err) + " >&2\n";
        body += "exit " + std::to_string(fake.status) + "\n";
        support::testing::write_script(fakes_, name, body);
    }

    // A fake whose answer depends on its arguments ("$*", the arguments
    // joined by blanks); any other arguments get `otherwise`.
    void command_by_args(const std::string& name, const std::map<std::string, FakeCommand>& by_args,
                         const FakeCommand& otherwise = {}) {
        std::string body = log_line(name) + "case \"$*\" in\n";
        for (const auto& [args, fake] : by_args) body += "  " + sh_quote(args) + ")\n" + answer(fake) + "  ;;\n";
        body += "  *)\n" + answer(otherwise) + "  ;;\nesac\n";
        support::testing::write_script(fakes_, name, body);
    }

    // A fake that prints `before`'s output, then sleeps `seconds` in a child
    // of its own (which keeps the output pipes open); with `ignore_term`, it
    // and that child ignore SIGTERM.
    void sleeping_command(const std::string& name, int seconds, bool ignore_term = false,
                          const FakeCommand& before = {}) {
        std::string body = log_line(name);
        if (ignore_term) body += "trap '' TERM\n";
        if (!before.out.empty()) body += "printf '%s' " + sh_quote(before.out) + "\n";
        body += "sleep " + std::to_string(seconds) + "\nexit 0\n";
        support::testing::write_script(fakes_, name, body);
    }

    // A fake with its own shell body after the call log line.
    void command_script(const std::string& name, const std::string& body) {
        support::testing::write_script(fakes_, name, log_line(name) + body);
    }

    const fs::path& fakes_dir() const { return fakes_; }
    const fs::path& calls_file() const { return calls_; }

    // Fakes of the commands the host description runs, with fixed answers:
    // `hostname` (the fully qualified name), `uname -m`, `lsb_release -a` and
    // `ip route get <address>` (a loopback route with source 127.0.0.1).
    void host_commands(const std::string& fqdn = "zorv-e2e.rig.test") {
        command("hostname", {.out = fqdn + "\n"});
        command_by_args("uname", {{"-m", {.out = "x86_64\n"}}}, {.out = "Linux\n"});
        command("lsb_release", {.out = "Distributor ID:\tRig\nDescription:\tRig Linux 1.0\nRelease:\t1.0\n"});
        command_script("ip", "case \"$1 $2 $3\" in\n"
                             "  'route get '*) printf '%s dev lo src 127.0.0.1 uid 0\\n    cache\\n' \"$4\"; exit 0;;\n"
                             "esac\nexit 1\n");
    }

    // Fakes of every init-system command, all succeeding.
    void all_commands() {
        for (const char* name : {"systemctl", "chkconfig", "service", "initctl", "init-checkconf"}) command(name);
    }

    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(calls_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The calls other than the `which` probes.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (auto& c : calls())
            if (!c.starts_with("which ")) out.push_back(c);
        return out;
    }
    // Waits (up to 5 s) for a detached command to record itself.
    bool wait_for_call(const std::string& call) const {
        for (int i = 0; i < 500; ++i) {
            for (auto& c : calls())
                if (c == call) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string log_line(const std::string& name) const {
        return "printf '%s\\n' \"" + name + " $*\" >> " + sh_quote(calls_.native()) + "\n";
    }
    static std::string answer(const FakeCommand& fake) {
        std::string body;
        if (!fake.out.empty()) body += "  printf '%s' " + sh_quote(fake.out) + "\n";
        if (!fake.err.empty()) body += "  printf '%s' " + sh_quote(fake.err) + " >&2\n";
        return body + "  exit " + std::to_string(fake.status) + "\n";
    }

    support::testing::TempDir tmp_;
    fs::path fakes_;
    fs::path calls_;
    support::HostRoot root_;
};

}  // namespace rig
