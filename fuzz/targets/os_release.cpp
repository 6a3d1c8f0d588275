// The operating-system description: the input is cut at NUL bytes into
// /etc/os-release of a fixture root and the outputs of `lsb_release -a` and
// `uname -m` (answered by a scripted runner; a missing piece makes the
// command fail to start, an empty first piece leaves the file out).
#include <memory>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/os_description.hpp"
#include "support/command.hpp"

namespace {

class ScriptedRunner final : public support::CommandRunner {
public:
    std::optional<std::string> lsb_release;
    std::optional<std::string> uname;

    std::expected<support::CommandOutput, support::IoError> run(const std::vector<std::string>& argv,
                                                               const std::string&, std::uint64_t,
                                                               const std::optional<support::CommandDeadline>&,
                                                               const support::CommandStop&) override {
        const auto& answer = !argv.empty() && argv[0] == "uname" ? uname : lsb_release;
        if (!answer) return std::unexpected(support::IoError::from_errno(ENOENT));
        support::CommandOutput out;
        out.out = *answer;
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

ZORV_FUZZ_TARGET(os_release)(const std::uint8_t* data, std::size_t size) {
    auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    const auto& files = zorv::fuzz::HostFiles::instance();
    if (!pieces[0].empty()) files.write("/etc/os-release", pieces[0]);
    else files.remove("/etc/os-release");
    auto runner = std::make_shared<ScriptedRunner>();
    if (pieces.size() > 1) runner->lsb_release = std::string(pieces[1]);
    if (pieces.size() > 2) runner->uname = std::string(pieces[2]);
    support::HostRoot root = files.root();
    root.runner = runner;
    (void)linux_survey::describe_os(root);
    return 0;
}
