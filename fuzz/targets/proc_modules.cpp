// The driver collector's readers: the input is cut at NUL bytes into the
// text of /proc/modules (written to a fixture root) and the standard outputs
// of the successive `modinfo -n` runs (a missing piece makes the command fail
// to start).
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/drivers.hpp"
#include "support/command.hpp"

namespace {

class ModinfoAnswers final : public support::CommandRunner {
public:
    std::vector<std::string_view> outputs;
    std::size_t used = 0;

    std::expected<support::CommandOutput, support::IoError> run(const std::vector<std::string>& argv,
                                                               const std::string&, std::uint64_t,
                                                               const std::optional<support::CommandDeadline>&,
                                                               const support::CommandStop&) override {
        // Never an option in the module name's place.
        if (argv.size() != 3 || argv[1] != "-n" || argv[2].empty() || argv[2].front() == '-') std::abort();
        if (used >= outputs.size()) return std::unexpected(support::IoError::from_errno(ENOENT));
        support::CommandOutput out;
        out.out = std::string(outputs[used++]);
        return out;
    }
    std::expected<void, support::IoError> spawn_detached(const std::vector<std::string>&,
                                                         const std::string&) override {
        return std::unexpected(support::IoError::from_errno(ENOSYS));
    }
    std::expected<pid_t, support::IoError> start(const std::vector<std::string>&, const std::string&,
                                                 support::ChildStdin) override {
        return std::unexpected(support::IoError::from_errno(ENOSYS));
    }
};

}  // namespace

ZORV_FUZZ_TARGET(proc_modules)(const std::uint8_t* data, std::size_t size) {
    auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    const auto& files = zorv::fuzz::HostFiles::instance();
    files.write("/proc/modules", pieces[0]);
    auto runner = std::make_shared<ModinfoAnswers>();
    runner->outputs.assign(pieces.begin() + 1, pieces.end());
    support::HostRoot root = files.root();
    root.runner = runner;
    for (const auto& entry : linux_survey::drivers::collect_driver_entries(root)) {
        // A path comes out only non-empty.
        if (!entry.path || entry.path->empty()) std::abort();
    }
    return 0;
}
