#include "support/testing/test_support.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body;
        if (body.empty() || body.back() != '\n') out << '\n';
    }
    ::chmod(full.c_str(), 0755);
    return full;
}

struct CaptureLog::State : log::Sink {
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& r) override {
        std::lock_guard lock(mutex);
        records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
};

CaptureLog::CaptureLog() : state_(std::make_shared<State>()) { log::replace_sink(state_); }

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

Child::Child(const std::string& program, std::vector<std::string> argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : extra_env) replaced = replaced || extra.starts_with(std::string(name) + "=");
        if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
}

Child::~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_mapping(pid_t pid, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
        auto maps = read_host_file("/proc/" + std::to_string(pid) + "/maps");
        if (maps && maps->find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace support::testing
