// The reader of `dpkg -S` output: every owner it gives is a non-empty name
// without blanks, every path an absolute one.
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/package/deb.hpp"

ZORV_FUZZ_TARGET(dpkg_owners)(const std::uint8_t* data, std::size_t size) {
    const auto lines = linux_survey::package_manager::detail::parse_dpkg_owner_lines(zorv::fuzz::as_text(data, size));
    for (const auto& [path, owners] : lines) {
        if (path.empty() || path.front() != '/' || owners.empty()) std::abort();
        for (const auto& owner : owners) {
            if (owner.empty() || owner.find_first_of(" \t\n") != std::string::npos) std::abort();
        }
    }
    return 0;
}
