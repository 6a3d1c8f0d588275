// A server's JSON reply body.
#include "agent/api/json_reply.hpp"
#include "fuzz/fuzz_target.hpp"

// Reads the input as one whole reply and, when it is refused, renders the error.
ZORV_FUZZ_TARGET(json_reply)(const std::uint8_t* data, std::size_t size) {
    auto reply = agent::api::read_json_reply(zorv::fuzz::as_text(data, size));
    if (!reply) (void)reply.error().display();
    return 0;
}
