// What pacman gives: the input is cut at NUL bytes into the output of
// `pacman -Qo`, a package's mtree list (decompressed), the path asked about
// and the file's digests.
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/package/rpm_pacman.hpp"

ZORV_FUZZ_TARGET(pacman_output)(const std::uint8_t* data, std::size_t size) {
    namespace pkg = linux_survey::package_manager::detail;
    const auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    if (auto owner = pkg::pacman_owner(zorv::fuzz::piece(pieces, 0))) {
        // Both become one file name component.
        for (const std::string& part : {owner->name, owner->version})
            if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) __builtin_trap();
    }
    const std::string_view mtree = zorv::fuzz::piece(pieces, 1);
    if (pkg::decode_mtree_word(mtree).size() > mtree.size()) __builtin_trap();
    std::vector<std::string> hashes;
    for (std::size_t i = 3; i < pieces.size(); ++i) hashes.emplace_back(pieces[i]);
    (void)pkg::mtree_entry_matches(mtree, zorv::fuzz::piece(pieces, 2), hashes);
    return 0;
}
