#pragma once
// What jobs are running, shared by the service loop and the job code.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace agent::flow {

// Every member takes the record's own lock for one read or write.
//
// `job_running` says whether a full scan, incremental scan or response job
// runs; `current_job` is that job's authenticator, so it stays absent for a
// job that came without one. Only `begin_job` and `end_job` change either.
class JobActivity {
public:
    explicit JobActivity(std::uint32_t free_slots) : free_slots_(free_slots) {}
    JobActivity(const JobActivity&) = delete;
    JobActivity& operator=(const JobActivity&) = delete;

    // A scan or response job starts.
    void begin_job(std::optional<std::string> authenticator);
    // It ended (its last signal, or the server gave up on it).
    void end_job();

    // Takes a file-retrieval slot; false (and nothing changes) when none is free.
    bool take_slot();
    // Gives one back, never above `configured` (the configured number of
    // file-retrieval jobs): a retrieval dispatched while no slot was free
    // gives back one it never took.
    void give_slot(std::uint32_t configured);

    // A self-update ended without handing over to a new executable; the
    // loop's next drain takes the notice and lets later updates through.
    void notice_update_ended();
    // True once per notice.
    bool take_update_ended();

    std::uint32_t free_slots() const;
    std::optional<std::string> current_job() const;
    bool job_running() const;
    // A job runs, or fewer than `configured_slots` file-retrieval slots are
    // free; read under one lock.
    bool busy(std::uint32_t configured_slots) const;

private:
    mutable std::mutex mutex_;
    std::uint32_t free_slots_;
    std::optional<std::string> current_job_;
    bool job_running_ = false;
    bool update_ended_ = false;
};

}  // namespace agent::flow
