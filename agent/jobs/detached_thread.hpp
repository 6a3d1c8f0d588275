#pragma once
// Threads that nobody waits for: the job threads and the real-time threads.
#include <pthread.h>

#include <expected>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace agent::jobs {

// Starts `body` on a detached thread with the system thread name `name`
// (nullptr: unnamed). The system's text when the thread cannot start.
// `forced_failure` (an errno, 0: none) lets tests make the start fail as
// when the system has no resources left for a thread.
template <class Body>
[[nodiscard]] std::expected<void, std::string> start_detached(const char* name, Body body, int forced_failure = 0) {
    try {
        if (forced_failure != 0) throw std::system_error(forced_failure, std::generic_category());
        std::thread([name, body = std::move(body)]() mutable {
            if (name != nullptr) ::pthread_setname_np(::pthread_self(), name);
            body();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
    return {};
}

}  // namespace agent::jobs
