// The user resolver's loaders: the input is cut at NUL bytes into
// /etc/passwd, /etc/group and /etc/sudoers of a fixture root (a missing
// piece leaves its file out).
#include "fuzz/fuzz_target.hpp"
#include "fuzz/host_files.hpp"
#include "user_resolver/user_resolver.hpp"

ZORV_FUZZ_TARGET(user_files)(const std::uint8_t* data, std::size_t size) {
    auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    const auto& files = zorv::fuzz::HostFiles::instance();
    const char* names[] = {"/etc/passwd", "/etc/group", "/etc/sudoers"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i < pieces.size()) files.write(names[i], pieces[i]);
        else files.remove(names[i]);
    }
    user_resolver::UserResolverState state(files.root());
    if (!user_resolver::refresh(state)) return 0;
    for (const char* user : {"root", "admin", ""}) {
        auto admin = user_resolver::is_admin(state, user);
        if (!admin) (void)admin.error().display();
        (void)user_resolver::uid_of_name(state, user);
    }
    (void)user_resolver::name_of_uid(state, "0");
    return 0;
}
