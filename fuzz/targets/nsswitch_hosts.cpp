// The "hosts" services the agent pins from an nsswitch.conf text: never a
// crash, never empty, only `files` and `dns` outside the action brackets, and
// a fixed point (the kept line, read again, keeps itself).
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "support/name_services.hpp"

ZORV_FUZZ_TARGET(nsswitch_hosts)(const std::uint8_t* data, std::size_t size) {
    const std::string kept = support::hosts_services(zorv::fuzz::as_text(data, size));
    if (kept.empty()) std::abort();
    bool in_items = false;
    std::string word;
    for (std::size_t i = 0; i <= kept.size(); ++i) {
        const char c = i < kept.size() ? kept[i] : ' ';
        if (c == '[') in_items = true;
        if (!in_items && c == ' ') {
            if (!word.empty() && word != "files" && word != "dns") std::abort();
            word.clear();
        } else if (!in_items) {
            word += c;
        }
        if (c == ']') in_items = false;
    }
    if (support::hosts_services("hosts: " + kept + "\n") != kept) std::abort();
    return 0;
}
