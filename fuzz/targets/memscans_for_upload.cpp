// The server's reply to a request for memory-image upload addresses.
#include "agent_types/survey/results.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(memscans_for_upload)(const std::uint8_t* data, std::size_t size) {
    auto entries = agent_types::survey::results::parse_memscans_for_upload(zorv::fuzz::as_text(data, size));
    if (!entries) (void)entries.error().display();
    return 0;
}
