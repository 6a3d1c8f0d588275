// What the duplicate check reads: the output of `systemctl status`, and the
// service definition whose executable it compares (each init system's form).
// The input is cut at the first NUL byte into the status output and the
// definition's text.
#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/install/install.hpp"

ZORV_FUZZ_TARGET(service_status)(const std::uint8_t* data, std::size_t size) {
    namespace lsi = linux_survey::install;
    const auto text = zorv::fuzz::as_text(data, size);
    const auto cut = text.find('\0');
    (void)lsi::status_shows_running(text.substr(0, cut));
    const auto definition = cut == std::string_view::npos ? text : text.substr(cut + 1);
    for (auto system : {lsi::InitSystem::Systemd, lsi::InitSystem::SystemV, lsi::InitSystem::Upstart}) {
        if (auto path = lsi::agent_path_from_definition(system, definition)) (void)lsi::agent_install_directory(*path);
    }
    return 0;
}
