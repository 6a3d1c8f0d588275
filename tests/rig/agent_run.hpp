#pragma once
// Test rig: the built agent run as a child of a namespace child (see
// namespace.hpp), from a copy in a folder of its own where each case lays out
// the files the agent looks for beside itself.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/testing/test_support.hpp"

namespace rig {

namespace fs = std::filesystem;

// The unprivileged user and group a not-root case runs as.
inline constexpr uid_t NOBODY = 65534;

// A copy of the built agent (mode 0755) in `<temp>/agent/agent.exe`, the
// folders on its way open to the unprivileged user.
class AgentFolder {
public:
    explicit AgentFolder(const fs::path& built) {
        dir_ = tmp_ / "agent";
        fs::create_directories(dir_);
        exe_ = dir_ / "agent.exe";
        fs::copy_file(built, exe_);
        ::chmod(exe_.c_str(), 0755);
        ::chmod(tmp_.path().c_str(), 0755);
        ::chmod(dir_.c_str(), 0755);
    }
    const fs::path& dir() const { return dir_; }
    const fs::path& exe() const { return exe_; }
    const fs::path& scratch() const { return tmp_.path(); }
    fs::path operator/(const fs::path& name) const { return dir_ / name; }
    fs::path write(const fs::path& name, std::string_view bytes, unsigned mode = 0644) const {
        auto p = tmp_.write(fs::path("agent") / name, bytes, mode);
        ::chmod(p.c_str(), mode);
        return p;
    }

private:
    support::testing::TempDir tmp_;
    fs::path dir_;
    fs::path exe_;
};

// What a run's standard input is.
enum class Input { DevNull, Closed, Text };

struct AgentRun {
    std::vector<std::string> args;
    bool as_root = true;
    Input input = Input::DevNull;
    std::string input_text;       // Input::Text: a file with these bytes
    bool close_output = false;    // descriptors 1 and 2 closed at the start
    std::vector<std::string> env; // "NAME=value" besides PATH and TERM
    std::chrono::milliseconds timeout{60000};
    // With a value: SIGKILL (or `stop_signal`) once this run has written this
    // text into a log file under `logs/` beside the copy (a service run never
    // ends by itself).
    std::optional<std::string> stop_at_log;
    // How long the run goes on after that text before the kill.
    std::chrono::milliseconds linger{0};
    // The signal `stop_at_log` sends; other than SIGKILL, the run is then
    // waited for (up to the time-out).
    int stop_signal = SIGKILL;
    // The working directory (absent: the test's own).
    std::optional<fs::path> cwd;
    // Signals set to SIG_IGN before the start (as `nohup` does for SIGHUP).
    std::vector<int> ignored_signals;
    // PATH's value (absent: the folder of fake commands the run is given).
    std::optional<std::string> path;
};

struct AgentResult {
    int status = -1;  // exit status; 128 + signal when ended by one
    bool signalled = false;  // ended by a signal (not an exit with 128 + n)
    pid_t pid = -1;
    bool stopped = false;    // killed after `stop_at_log` was seen
    bool timed_out = false;  // killed at the time-out
    double seconds = 0;
    std::string out;
    std::string err;
};

// The text of every log file under `logs`, in name order.
inline std::string read_logs(const fs::path& logs) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (auto& f : files) text += support::testing::slurp(f);
    return text;
}

// Runs the copy with PATH = `path_dir` and waits for its end (or its stop).
// Standard output and error go to files under `io_dir`.
inline AgentResult run_agent(const AgentFolder& folder, const fs::path& path_dir, const AgentRun& run,
                             const fs::path& io_dir) {
    AgentResult result;
    fs::create_directories(io_dir);
    const fs::path out_file = io_dir / "stdout", err_file = io_dir / "stderr", in_file = io_dir / "stdin";
    {
        const int fd = ::open(in_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!::write(fd, run.input_text.data(), run.input_text.size());
            ::close(fd);
        }
    }
    std::vector<std::string> argv_text = {folder.exe().native()};
    argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env_text = {"PATH=" + run.path.value_or(path_dir.native()), "TERM=xterm", "HOME=/"};
    env_text.insert(env_text.end(), run.env.begin(), run.env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Only what this run adds to the log files counts for `stop_at_log`.
    const std::size_t logged_before = run.stop_at_log ? read_logs(folder / "logs").size() : 0;
    const auto started = std::chrono::steady_clock::now();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open(run.input == Input::DevNull ? "/dev/null" : in_file.c_str(), O_RDONLY);
        if (out < 0 || err < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        if (run.input == Input::Closed) ::close(0);
        if (run.close_output) {
            ::close(1);
            ::close(2);
        }
        if (run.cwd && ::chdir(run.cwd->c_str()) != 0) ::_exit(124);
        for (int sig : run.ignored_signals) ::signal(sig, SIG_IGN);
        if (!run.as_root) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(125);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    result.pid = pid;
    const auto deadline = started + run.timeout;
    int status = 0;
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (run.stop_at_log && !result.stopped &&
            read_logs(folder / "logs").find(*run.stop_at_log, logged_before) != std::string::npos) {
            result.stopped = true;
            std::this_thread::sleep_for(run.linger);
            ::kill(pid, run.stop_signal);
        }
        if ((!result.stopped || run.stop_signal != SIGKILL) && !result.timed_out &&
            std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.signalled = WIFSIGNALED(status);
    result.out = support::testing::slurp(out_file);
    result.err = support::testing::slurp(err_file);
    return result;
}

}  // namespace rig
