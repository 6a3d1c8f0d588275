// The proxy setting text.
#include "agent_web/proxy_info.hpp"
#include "fuzz/fuzz_target.hpp"

// Parses the input as one setting and drops the result, accepted or refused.
ZORV_FUZZ_TARGET(proxy_info)(const std::uint8_t* data, std::size_t size) {
    (void)agent_web::proxy_info::ProxyInfo::parse(zorv::fuzz::as_text(data, size));
    return 0;
}
