/*
 * Guards the running job, the free slots and the update notice with one mutex, so a caller on
 * another thread sees a job's flag and its authenticator change together.
 */
#include "agent/flow/job_activity.hpp"

#include <utility>

namespace agent::flow {

void JobActivity::begin_job(std::optional<std::string> authenticator) {
    std::lock_guard lock(mutex_);
    current_job_ = std::move(authenticator);
    job_running_ = true;
}

void JobActivity::end_job() {
    std::lock_guard lock(mutex_);
    current_job_.reset();
    job_running_ = false;
}

bool JobActivity::take_slot() {
    std::lock_guard lock(mutex_);
    if (free_slots_ == 0) return false;
    --free_slots_;
    return true;
}

void JobActivity::give_slot(std::uint32_t configured) {
    std::lock_guard lock(mutex_);
    // With 4 configured, 3 free becomes 4 and 4 stays 4; a count already above `configured` is
    // left alone, not lowered.
    if (free_slots_ < configured) ++free_slots_;
}

void JobActivity::notice_update_ended() {
    std::lock_guard lock(mutex_);
    update_ended_ = true;
}

bool JobActivity::take_update_ended() {
    std::lock_guard lock(mutex_);
    // Reading and clearing under one lock keeps a notice that arrives meanwhile for the next call;
    // two notices before a call count as one.
    return std::exchange(update_ended_, false);
}

std::uint32_t JobActivity::free_slots() const {
    std::lock_guard lock(mutex_);
    return free_slots_;
}

std::optional<std::string> JobActivity::current_job() const {
    std::lock_guard lock(mutex_);
    return current_job_;
}

bool JobActivity::job_running() const {
    std::lock_guard lock(mutex_);
    return job_running_;
}

bool JobActivity::busy(std::uint32_t configured_slots) const {
    std::lock_guard lock(mutex_);
    return job_running_ || free_slots_ < configured_slots;
}

}  // namespace agent::flow
