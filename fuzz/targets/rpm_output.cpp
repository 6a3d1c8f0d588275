// What `rpm` prints: the input is cut at NUL bytes into the output of
// `rpm -qf`, the output of `rpm -q --dump`, the path asked about and the
// file's digests.
#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platforms/linux/package/rpm_pacman.hpp"
#include "support/text.hpp"

ZORV_FUZZ_TARGET(rpm_output)(const std::uint8_t* data, std::size_t size) {
    namespace pkg = linux_survey::package_manager::detail;
    const auto pieces = zorv::fuzz::split_at(zorv::fuzz::as_text(data, size), '\0');
    if (auto name = pkg::rpm_package_name(zorv::fuzz::piece(pieces, 0))) {
        // A name handed to `rpm -q --dump` is never empty, an option or more than one word.
        if (name->empty() || name->front() == '-' || support::split_whitespace(*name).size() != 1) __builtin_trap();
    }
    std::vector<std::string> hashes;
    for (std::size_t i = 3; i < pieces.size(); ++i) hashes.emplace_back(pieces[i]);
    (void)pkg::rpm_dump_digest_matches(zorv::fuzz::piece(pieces, 1), zorv::fuzz::piece(pieces, 2), hashes);
    return 0;
}
