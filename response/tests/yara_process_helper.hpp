#pragma once
// The YARA memory helper (platforms/linux/testing/yara_memory_helper.cpp) as
// a test child: one printed line per mapping it was asked for, and the
// reason to skip when it could not set them up or its memory may not be read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/testing/test_support.hpp"

namespace response_testing {

class MemoryHelper {
public:
    explicit MemoryHelper(const std::vector<std::string>& requests)
        : requests_(requests), child_(ZORV_YARA_MEMORY_HELPER, argv(requests), support::testing::ChildOptions{{}, true}) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (std::size_t i = 0; i < requests.size(); ++i) lines.push_back(child_.next_line(deadline).value_or("error: no line"));
    }
    ~MemoryHelper() { child_.close_stdin(); }
    MemoryHelper(const MemoryHelper&) = delete;
    MemoryHelper& operator=(const MemoryHelper&) = delete;

    std::int32_t pid() const { return static_cast<std::int32_t>(child_.pid()); }

    // Why the test cannot go on, if it cannot: a refused mapping (e.g. an
    // mmap over the address-space limit) or no right to read the memory.
    std::optional<std::string> skip_reason() const {
        if (!child_.started()) return "the memory helper did not start";
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!lines[i].starts_with("0x")) return "the helper could not set up " + requests_[i] + ": " + lines[i];
        }
        const std::string mem = "/proc/" + std::to_string(pid()) + "/mem";
        const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int code = errno;
            return "reading another process's memory needs ptrace rights: " + mem + ": " + std::strerror(code);
        }
        ::close(fd);
        return std::nullopt;
    }

    // Markers go to the helper in hexadecimal, so that their bytes lie only
    // where the helper decodes them.
    static std::string hex(std::string_view bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (const unsigned char c : bytes) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }

    // One line per requested region: "0x<address>" or "error: ...".
    std::vector<std::string> lines;

private:
    static std::vector<std::string> argv(std::vector<std::string> requests) {
        requests.insert(requests.begin(), "yara_memory_helper");
        return requests;
    }

    std::vector<std::string> requests_;
    support::testing::Child child_;
};

// A kernel thread's pid (PF_KTHREAD in /proc/<pid>/stat), if one is visible.
inline std::optional<std::int32_t> visible_kernel_thread() {
    constexpr unsigned long KERNEL_THREAD_FLAG = 0x00200000;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = support::testing::slurp(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
        std::size_t at = close + 1;
        std::string field;
        for (int i = 0; i < 7; ++i) {
            at = stat.find_first_not_of(' ', at);
            if (at == std::string::npos) break;
            const auto end = stat.find(' ', at);
            field = stat.substr(at, end - at);
            at = end;
        }
        if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoul(field) & KERNEL_THREAD_FLAG) return static_cast<std::int32_t>(std::stol(name));
    }
    return std::nullopt;
}

}  // namespace response_testing
