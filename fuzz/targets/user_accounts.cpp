// The accounts collector: the input is cut at NUL bytes into /etc/passwd,
// /etc/group, /etc/shells and /etc/sudoers of a fixture root (a missing piece
// leaves its file out).
#include <cstdlib>

#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "platforms/linux/users.hpp"

ZORV_FUZZ_TARGET(user_accounts)(const std::uint8_t* data, std::size_t size) {
    auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    const auto& files = zorv::fuzz::HostFiles::instance();
    const char* names[] = {"/etc/passwd", "/etc/group", "/etc/shells", "/etc/sudoers"};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < pieces.size()) files.write(names[i], pieces[i]);
        else files.remove(names[i]);
    }
    for (const auto& item : linux_survey::users::collect_user_items(files.root())) {
        // Every item must make a whole JSON line.
        if (!item.write_json()) std::abort();
    }
    return 0;
}
