#pragma once
// A child process on a pseudo-terminal, driven from the test like a user at a
// keyboard: the test waits for exact texts on the terminal (with a time-out),
// types text and keys, and after the child ended looks at the terminal modes
// it left behind.
//
// The child runs a function (its return value is the exit status) or execs a
// program. Its environment holds TERM=xterm and the window is 80x24, so a line
// editor's redraw is the same on every machine.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rig {

inline constexpr std::string_view ENTER = "\r";
inline constexpr std::string_view UP = "\x1b[A";
inline constexpr std::string_view CTRL_C = "\x03";
inline constexpr std::string_view CTRL_D = "\x04";

inline constexpr std::string_view PTY_TERM = "xterm";

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    static ExitStatus from_wait(int status) {
        if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), std::nullopt};
        if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
        return ExitStatus{};
    }
    bool exited_with(int expected) const { return code == expected; }
    bool killed_by(int sig) const { return signal == sig; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class PtyChild {
public:
    // Runs `body` in the child on the terminal; its result is the exit status.
    explicit PtyChild(std::function<int()> body) {
        start([&body]() -> int {
            ::setenv("TERM", PTY_TERM.data(), 1);
            return body();
        });
    }

    // Execs `program` with `argv` (argv[0] included) and `env` plus TERM=xterm
    // (a TERM in `env` is replaced).
    PtyChild(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {}) {
        std::vector<std::string> environment;
        for (const auto& entry : env) {
            if (!entry.starts_with("TERM=")) environment.push_back(entry);
        }
        environment.push_back("TERM=" + std::string(PTY_TERM));
        // Built before the fork: the child only calls execve.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        start([&]() -> int {
            ::execve(program.c_str(), args.data(), envp.data());
            return 127;
        });
    }

    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    ~PtyChild() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
        close_master();
        if (slave_ >= 0) ::close(slave_);
    }

    bool started() const { return pid_ > 0 && slave_ >= 0; }
    pid_t pid() const { return pid_; }

    // Everything the child wrote to the terminal so far.
    const std::string& output() const { return output_; }
    // What came after the last text found by wait_for.
    std::string_view unread() const { return std::string_view(output_).substr(pos_); }

    // Waits until `text` appears after the read position (the end of the last
    // text found). Found: the read position moves past it and true. At the
    // time-out, or when the terminal's output ended: false, the output kept.
    bool wait_for(std::string_view text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto at = output_.find(text, pos_);
            if (at != std::string::npos) {
                pos_ = at + text.size();
                return true;
            }
            if (!read_some(deadline)) return false;
        }
    }

    // Types `bytes` on the terminal (all of them; false when that fails).
    bool write(std::string_view bytes) {
        while (!bytes.empty() && master_ >= 0) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return bytes.empty();
    }

    // Closes the terminal's master side: the child's reads then fail.
    void close_master() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    // Waits for the child to end, reading its output meanwhile (so it never
    // blocks on a full terminal). Nothing at the time-out.
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int st = 0;
            const pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = ExitStatus::from_wait(st);
                break;
            }
            if (r < 0 && errno != EINTR) break;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            const auto slice = std::min(deadline, now + std::chrono::milliseconds(10));
            if (!read_some(slice)) std::this_thread::sleep_until(slice);
        }
        drain();
        return status_;
    }

    // Whether the terminal's modes show ECHO and ICANON on (read on the
    // parent's own slave descriptor, so the modes the child left are seen
    // after it ended). Meaningful while the master is open.
    bool slave_modes_echo_icanon() const {
        struct termios modes {};
        if (slave_ < 0 || ::tcgetattr(slave_, &modes) != 0) return false;
        return (modes.c_lflag & ECHO) != 0 && (modes.c_lflag & ICANON) != 0;
    }

private:
    template <class Body>
    void start(Body&& body) {
        std::fflush(nullptr);  // no buffered output of the test duplicated in the child
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = 80;
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (pid < 0) return;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGPIPE, SIG_DFL);
            std::fflush(nullptr);
            const int code = body();
            std::fflush(nullptr);
            ::_exit(code);
        }
        pid_ = pid;
        master_ = master;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        // The parent's own slave descriptor keeps the terminal (and the modes
        // the child leaves) after the child ended.
        char name[128] = {};
        if (::ptsname_r(master_, name, sizeof name) == 0) {
            slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
    }

    // Reads what is there, waiting until `deadline` for something. False at
    // the deadline or when the output ended.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        if (master_ < 0) return false;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{master_, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, left)));
            if (r == 0 || (r < 0 && errno == EINTR)) continue;  // the deadline decides
            if (r < 0) return false;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                output_.append(buf, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return false;  // EIO: no slave left open
        }
    }

    // Takes what the terminal holds without waiting.
    void drain() {
        if (master_ < 0) return;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                output_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    std::string output_;
    std::size_t pos_ = 0;
    std::optional<ExitStatus> status_;
};

}  // namespace rig
