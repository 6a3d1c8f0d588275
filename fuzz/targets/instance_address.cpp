// The server address an administrator or a configuration gives: the URL
// reader that tells a missing scheme from the rest, and the normalisation
// around it. The resolver answers from the host's text, so every branch
// (known, not known, temporary failure) is reached without a name lookup.
#include "agent/config/instance_address.hpp"
#include "agent_web/url.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(instance_address)(const std::uint8_t* data, std::size_t size) {
    const auto text = zorv::fuzz::as_text(data, size);
    (void)agent_web::parse_url_checked(text);
    const agent::config::HostResolver resolver = [](const std::string& host,
                                                    const std::string&) -> agent::config::HostLookup {
        switch (host.size() % 3) {
            case 0: return std::vector<std::string>{"127.0.0.1"};
            case 1: return std::unexpected(agent::config::LookupFailure::NotKnown);
            default: return std::unexpected(agent::config::LookupFailure::TemporaryFailure);
        }
    };
    (void)agent::config::url_from_cname(text, resolver);
    return 0;
}
