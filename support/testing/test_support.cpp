/*
 * Sets up things a test needs for a limited time (a folder, log sink, clock, signal handling, lock
 * or child process) in constructors and takes them away again in destructors. `CaptureLog`
 * installs a `State` as the sink and reads the kept records back under that state's mutex. `Child`
 * holds a process id that turns to -1 once the child is reaped, and buffers output until a whole
 * line is there. `FakeClock` derives both its readings from one elapsed time; `Child` deadlines
 * use the real steady clock, so it does not move them.
 */
#include "support/testing/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "support/host.hpp"

extern char** environ;

namespace support::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // `mkdtemp` replaces the six X in place, so the template must be a writable string. An empty
    // TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorv-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Directories a test made unreadable still go.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // `chmod` follows links, so links are skipped; otherwise the mode of something outside the
        // folder could change. It runs before the iterator steps into the directory, which needs
        // the new mode to be listed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view bytes,
                                     unsigned mode) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    {
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(full.c_str(), mode);
    return full;
}

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body) {
    std::filesystem::create_directories(dir);
    const auto full = dir / name;
    {
        // The inner block closes the file before the script is handed out: Linux refuses to run a
        // file that is still open for writing.
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
        if (body.empty() || body.back() != '\n') out << '\n';
    }
    ::chmod(full.c_str(), 0755);
    return full;
}

struct CaptureLog::State : log::Sink {
    // Guards `records` only. `level` is atomic, and `hook` is set before the sink is installed and
    // not changed afterwards, so both are read without the lock.
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
    std::atomic<int> level{0};  // the most verbose level passed; 0 passes none
    Hook hook;
    bool enabled(log::Level l, std::string_view) const override {
        return static_cast<int>(l) <= level.load(std::memory_order_relaxed);
    }
    void write(const log::Record& r) override {
        if (!enabled(r.level, r.target)) return;
        CapturedRecord record{r.level, std::string(r.target), std::string(r.message)};
        {
            std::lock_guard lock(mutex);
            records.push_back(record);
        }
        // Called without the lock, so the hook may use `records()` or `contains()`, which take the
        // same mutex. It gets a separate copy because another thread's push may move the vector's
        // elements.
        if (hook) hook(record);
    }
};

CaptureLog::CaptureLog(std::optional<log::Level> level) : CaptureLog(Hook{}, level) {}

CaptureLog::CaptureLog(Hook hook, std::optional<log::Level> level) : state_(std::make_shared<State>()) {
    state_->hook = std::move(hook);
    set_level(level);
    log::replace_sink(state_);
}

void CaptureLog::set_level(std::optional<log::Level> level) {
    state_->level.store(level ? static_cast<int>(*level) : 0, std::memory_order_relaxed);
}

// Sets a null sink and not the one before, so a `CaptureLog` made within another's life ends the
// outer one's capture too.
CaptureLog::~CaptureLog() { log::replace_sink(nullptr); }

std::vector<CapturedRecord> CaptureLog::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

bool CaptureLog::contains(log::Level level, std::string_view message) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& r : state_->records) {
        if (r.level == level && r.message == message) return true;
    }
    return false;
}

HostTestLock::HostTestLock(std::string_view name, Mode mode) {
    const std::string path = "/tmp/zorv-test-" + std::string(name) + ".lock";
    // flock needs only an open descriptor: read-only, so a file another user made serves too.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    while (::flock(fd_, mode == Mode::shared ? LOCK_SH : LOCK_EX) != 0)
        if (errno != EINTR) {
            // A constructor that throws gets no destructor call, so the descriptor is closed here,
            // and errno is kept first because `close` may change it.
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
        }
}

HostTestLock::~HostTestLock() {
    // Closing the descriptor gives up the lock. The file stays, because removing it would let a
    // later process lock a new file of that name while others still hold the old one.
    if (fd_ >= 0) ::close(fd_);
}

Child::Child(const std::string& program, std::vector<std::string> argv, const std::vector<std::string>& extra_env)
    : Child(program, std::move(argv), ChildOptions{extra_env, false}) {}

Child::Child(const std::string& program, std::vector<std::string> argv, const ChildOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The added "=" makes the whole name count: an entry "HOMEDIR=/x" does not drop an
        // inherited "HOME".
        for (const auto& extra : options.extra_env) replaced = replaced || extra.starts_with(std::string(name) + "=");
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (options.pipes) {
        // `O_CLOEXEC` keeps the test's own pipe ends out of the child, which would otherwise hold
        // its input open itself and never see end of file. The copies that dup2 makes on 0 and 1
        // do not carry the flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
            ::posix_spawn_file_actions_destroy(&actions);
            for (int fd : {out[0], out[1], in[0], in[1]})
                if (fd >= 0) ::close(fd);
            return;
        }
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    }
    // `posix_spawn` does not search PATH, so `program` must be a path. After a failure the value
    // left in `pid_` is not defined, hence the reset.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    // While the test held the write end of the output pipe, `next_line` would not see end of file
    // when the child ends.
    if (options.pipes) {
        ::close(out[1]);
        ::close(in[0]);
        out_fd_ = out[0];
        in_fd_ = in[1];
    }
}

Child::~Child() {
    kill_and_wait();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
}

bool Child::kill_and_wait() {
    // A `kill` with -1 would go to every process the test may signal, and with 0 to its own group.
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // False when the child ended by itself before the kill, as the status then tells of that
    // earlier end.
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::optional<int> Child::wait_for_exit(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return std::nullopt;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            // This is the raw status: on Linux an exit code of 3 arrives as 768 (3 << 8), to be
            // read with `WEXITSTATUS`.
            return status;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        // Tested after `waitpid`, so a deadline already past still gets one look. On timeout
        // `pid_` stays, and the destructor can still kill the child.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<std::string> Child::next_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Buffered lines are served first, even past the deadline or the end of output. Reading
        // "a\nbc" gives "a" and keeps "bc" until its line feed comes.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || eof_ || out_fd_ < 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        char chunk[4096];
        const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            eof_ = true;
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

bool Child::write_stdin(std::string_view bytes) {
    while (!bytes.empty()) {
        if (in_fd_ < 0) return false;
        const ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_stdin() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<std::uint64_t> status_signal_mask(std::string_view status_text, std::string_view field) {
    std::size_t line = 0;
    while (line < status_text.size()) {
        std::size_t end = status_text.find('\n', line);
        if (end == std::string_view::npos) end = status_text.size();
        std::string_view text = status_text.substr(line, end - line);
        line = end + 1;
        if (!text.starts_with(field) || text.substr(field.size()).substr(0, 1) != ":") continue;
        text.remove_prefix(field.size() + 1);
        while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
        std::uint64_t bits = 0;
        // Base 16 without a prefix: "0000000000000200" gives 0x200, which is bit 9 and so signal
        // 10.
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), bits, 16);
        if (ec != std::errc() || ptr == text.data()) return std::nullopt;
        return bits;
    }
    return std::nullopt;
}

ScopedSignalAction::ScopedSignalAction(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &previous_);
}

ScopedSignalAction::~ScopedSignalAction() { ::sigaction(signal_, &previous_, nullptr); }

ScopedSignalBlock::ScopedSignalBlock(std::initializer_list<int> signals) {
    sigset_t block;
    sigemptyset(&block);
    for (const int s : signals) sigaddset(&block, s);
    ::pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

// Sets the whole saved mask instead of unblocking the listed signals, so one that was blocked
// before stays blocked. It must run on the thread that made the object.
ScopedSignalBlock::~ScopedSignalBlock() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool wait_for_mapping(pid_t pid, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        auto maps = read_host_file("/proc/" + std::to_string(pid) + "/maps");
        if (maps && maps->find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

FakeClock::FakeClock(UtcTime start) : start_(start) {
    previous_ = install_clock(this);
    UtcTime::set_now_override([this] { return utc_now(); });
}

FakeClock::~FakeClock() {
    UtcTime::set_now_override({});
    install_clock(previous_);
}

UtcTime FakeClock::utc_now() const {
    std::lock_guard lock(mutex_);
    // Full seconds carry over: start nanos of 900,000,000 plus 250 ms give 1,150,000,000, so one
    // second is added and 150,000,000 remain.
    const std::int64_t total = static_cast<std::int64_t>(start_.nanos) + elapsed_.count();
    return UtcTime{start_.seconds + total / 1'000'000'000, static_cast<std::uint32_t>(total % 1'000'000'000)};
}

MonotonicTime FakeClock::monotonic_now() {
    std::lock_guard lock(mutex_);
    // Far from the system clock's readings, so a mix-up shows.
    return MonotonicTime(std::chrono::hours(1000)) + elapsed_;
}

void FakeClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    elapsed_ += std::max(duration, std::chrono::nanoseconds(0));
}

void FakeClock::sleep_for(std::chrono::nanoseconds duration) {
    std::function<void(std::chrono::nanoseconds)> hook;
    {
        std::lock_guard lock(mutex_);
        elapsed_ += std::max(duration, std::chrono::nanoseconds(0));
        sleeps_.push_back(duration);
        // Copied under the lock and called after its release, so the hook may call `advance` or
        // even replace itself through `set_on_sleep` without a deadlock.
        hook = on_sleep_;
    }
    if (hook) hook(duration);
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void FakeClock::set_on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
}

}  // namespace support::testing
