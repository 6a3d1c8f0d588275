// The agent's URL reader.
#include "agent_web/url.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(url)(const std::uint8_t* data, std::size_t size) {
    auto url = agent_web::parse_url(zorv::fuzz::as_text(data, size));
    // The accessors run only on a URL that parsed; their results are dropped, since running them
    // is enough.
    if (url) {
        (void)url->special();
        (void)url->port_or_default();
        (void)url->bare_host();
    }
    return 0;
}
