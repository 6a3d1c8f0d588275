// Process enumeration: the walker feeds pids, each pid becomes one record.
#include <algorithm>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platforms/linux/processes.hpp"
#include "platforms/linux/processes/owners.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace linux_survey::processes {

namespace {

// Builds process records in two stages: a walker, on its own thread where one can be started,
// sends pids over a channel, and the calling thread gathers, sorts and dedupes them before reading
// each process. The account file is read once, after the walk, and the same bytes feed both the
// owner lookup and the uid resolver. A cache that lives for one call carries owners and parent
// lineages from pid to pid. A process whose executable link cannot be read gives no record; later
// failures still give one.
constexpr std::string_view TARGET = "linux_survey::processes";

// What one enumeration reads once and reuses: owner names per uid and the
// lineage of each parent pid.
struct EnumerationCache {
    explicit EnumerationCache(PasswdOwners passwd) : owners(std::move(passwd)) {}
    PasswdOwners owners;
    std::unordered_map<std::uint32_t, ProcessLineage> lineages;
    // Off for a single record, where no second child could reuse the lineage; enumerate_processes
    // turns it on.
    bool memoise_lineage = false;
};

std::string path_text(const std::filesystem::path& path) { return support::utf8_lossy(path.native()); }

std::optional<HostProcess> collect(std::uint32_t pid, const user_resolver::UserResolverState& state,
                                   const support::HostRoot& root, EnumerationCache& cache) {
    auto exe = read_process_exe(pid, root);
    // This is the gate for the whole record: kernel threads have no readable target, and a process
    // that exited since the walk ends here too.
    if (!exe) return std::nullopt;

    HostProcess record = new_process_fields();
    record.path = std::move(*exe);
    record.pid = pid;

    const std::filesystem::path dir = root.path("/proc/" + std::to_string(pid));
    auto st = support::stat_path(dir);
    if (st) {
        support::UtcTime mtime{static_cast<std::int64_t>(st->st_mtim.tv_sec),
                               static_cast<std::uint32_t>(st->st_mtim.tv_nsec)};
        // The modification time of the /proc/<pid> directory fills both fields.
        record.started = mtime;
        record.eventTime = mtime;

        const std::uint32_t uid = st->st_uid;
        const PasswdOwners::Owner& owner = cache.owners.lookup(uid);
        switch (owner.outcome) {
            case PasswdOwners::Outcome::Found:
                record.owner = owner.name;
                // A known account takes its uid from the resolver, looked up by name, and only
                // after a successful refresh.
                if (user_resolver::refresh(state)) record.uid = user_resolver::uid_of_name(state, owner.name);
                break;
            case PasswdOwners::Outcome::InvalidName:
                support::log::warn(TARGET, "Unable to get username of {}", uid);
                break;
            case PasswdOwners::Outcome::NoAccount:
                // With no account the number itself is kept and the owner is not set: uid 1234
                // becomes the text "1234".
                record.uid = std::to_string(uid);
                break;
        }
    } else {
        support::log::warn(TARGET, "Unable to get owner of {}: {}", dir.native(), st.error().display());
    }

    record.ppid = read_process_ppid(pid, root);
    record.bitness = read_process_bitness(pid, root);

    // The lineage is the parent's, so its fields sit one generation up: if 300 is a child of 200
    // and 200 a child of 100, it holds the names of 200 and 100 and the command line of 200.
    ProcessLineage lineage;
    if (cache.memoise_lineage) {
        auto it = cache.lineages.find(record.ppid);
        if (it == cache.lineages.end()) it = cache.lineages.emplace(record.ppid, process_lineage(record.ppid, root)).first;
        // A copy, because the moves below would otherwise empty the cached entry for the next
        // child of this parent.
        lineage = it->second;
    } else {
        lineage = process_lineage(record.ppid, root);
    }
    record.parentProcessName = std::move(lineage.process_name);
    record.grandParentProcessName = std::move(lineage.parent_process_name);
    record.parentCommandLine = std::move(lineage.command_line);

    record.processName = file_name_text(*record.path);
    auto cmdline = read_process_cmdline(pid, root);
    record.commandLine = cmdline ? std::move(*cmdline) : path_text(*record.path);
    return record;
}

}  // namespace

std::vector<std::uint32_t> by_proc::receive_pids(const support::Receiver<by_proc::ProcMessage>& receiver,
                                                 int walkers) {
    std::vector<std::uint32_t> pids;
    int running = walkers;
    // With one walker, the messages (7, false), (3, false), (7, false), (0, true) end the loop and
    // give 3, 7.
    while (running > 0) {
        auto message = receiver.recv();
        if (!message) break;  // every walker ended, some without a completion message
        if (message->second) {
            --running;
        } else {
            pids.push_back(message->first);
        }
    }
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

std::optional<HostProcess> collect_process_info(std::uint32_t pid, const user_resolver::UserResolverState& state,
                                                const support::HostRoot& root) {
    EnumerationCache cache{PasswdOwners(root)};
    return collect(pid, state, root, cache);
}

std::vector<HostProcess> enumerate_processes(bool quiet, const support::HostRoot& root) {
    if (!quiet) support::log::info(TARGET, "Enumerating processes...");

    auto [sender, receiver] = support::channel<by_proc::ProcMessage>();
    user_resolver::UserResolverState state(root);

    // The walker holds the only sender: once it ends, the channel is closed.
    std::thread walker;
    {
        std::optional<support::Sender<by_proc::ProcMessage>> only(std::move(sender));
        try {
            walker = std::thread(by_proc::walk_proc_entries, only->clone(), root);
        } catch (const std::system_error&) {
            // No thread to be had: walk on this thread; the channel is unbounded.
            by_proc::walk_proc_entries(std::move(*only), root);
        }
    }

    const std::vector<std::uint32_t> pids = by_proc::receive_pids(receiver);

    // One read of /etc/passwd gives the owner names and the resolver's uids;
    // the resolver keeps the time of the very file read (taken at its open).
    std::optional<std::string> passwd;
    if (auto file = support::open_host_file(root.path("/etc/passwd"))) {
        std::string bytes;
        if (file->read_to_end(bytes)) {
            user_resolver::adopt_passwd(state, file->status(), bytes);
            passwd = std::move(bytes);
        }
    }

    EnumerationCache cache{PasswdOwners(passwd)};
    cache.memoise_lineage = true;
    std::vector<HostProcess> records;
    records.reserve(pids.size());
    for (std::uint32_t pid : pids) {
        if (auto record = collect(pid, state, root, cache)) records.push_back(std::move(*record));
    }
    // Not joinable when the walk ran on this thread; otherwise destroying the thread object
    // without a join would end the program.
    if (walker.joinable()) walker.join();
    return records;
}

std::vector<HostProcess> list_processes(const support::HostRoot& root) { return enumerate_processes(false, root); }

}  // namespace linux_survey::processes
