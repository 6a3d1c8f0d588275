#include "response/extra.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "response/extra_functions.hpp"
#include "response/run.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"

namespace response {

namespace extra {

std::string_view text_argument(Call& call, int arg) {
    lua_State* L = call.state();
    if (lua_type(L, arg) != LUA_TSTRING) {
        // A number becomes its text in the argument's slot; anything else throws.
        const std::string text = call.text(arg);
        luaL_checkstack(L, 1, "converting a number");
        lua_pushlstring(L, text.data(), text.size());
        lua_replace(L, arg);
    }
    std::size_t length = 0;
    const char* data = lua_tolstring(L, arg, &length);
    const std::string_view view(data, length);
    if (!support::is_valid_utf8(view)) (void)call.text(arg);  // throws the conversion error for it
    return view;
}

namespace {

int message(Call& call, LockedRun& run) {
    std::string text = call.text(1);
    // The error text is kept and raised once the lock is released.
    const std::optional<std::string> failure = run.with([&](ExtensionRun& r) -> std::optional<std::string> {
        if (!r.message_sender) return std::nullopt;
        auto sent = r.message_sender->send(ExtensionMessage{ExtensionMessage::Message{std::move(text)}});
        if (sent) return std::nullopt;
        return sent.error().display();
    });
    if (failure) throw ApiError::runtime(*failure);
    return 0;
}

std::string_view as_chars(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

int base64(Call& call) {
    const std::vector<std::uint8_t> bytes = call.bytes(1);
    // The bytes read and the text made are C++ memory until the text is pushed.
    const MemoryCharge charge(call.state(), bytes.size() + (bytes.size() + 2) / 3 * 4);
    push_text(call.state(), support::base64_encode(as_chars(bytes)));
    return 1;
}

int unbase64(Call& call) {
    const std::string_view text = text_argument(call, 1);
    const MemoryCharge charge(call.state(), text.size() / 4 * 3 + 3);
    const auto bytes = support::base64_decode_padding_optional(text);
    if (!bytes) return result_pair_error(call.state(), bytes.error());
    push_bytes_table(call.state(), *bytes);
    return result_pair_ok(call.state());
}

int bytes_to_string(Call& call) {
    const std::vector<std::uint8_t> bytes = call.bytes(1);
    // Each invalid byte can become U+FFFD, three bytes.
    const MemoryCharge charge(call.state(), bytes.size() * 4);
    push_text(call.state(), support::utf8_lossy(as_chars(bytes)));
    return 1;
}

// Sleeps: the count is a 64-bit signed integer that must not be negative.
// The wait looks at the run's stop (its stop token, and at the prompt the
// Ctrl-C flag, which is only ever polled) every `SLEEP_POLL`, and raises the
// hook's stop error when it is set. A deadline past the clock's range is the
// end of time: such a sleep ends only by a stop.
constexpr auto SLEEP_POLL = std::chrono::milliseconds(50);

std::uint64_t sleep_count(Call& call) {
    const std::int64_t count = call.integer<std::int64_t>(1);
    if (count < 0) throw ApiError::conversion(type_name(call.state(), 1), integer_name<std::uint64_t>, "out of range");
    return static_cast<std::uint64_t>(count);
}

template <class Unit>
void sleep_units(lua_State* L, std::uint64_t count) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto most = std::chrono::duration_cast<Unit>(Clock::time_point::max() - start);
    const Clock::time_point deadline =
        count >= static_cast<std::uint64_t>(most.count())
            ? Clock::time_point::max()
            : start + std::chrono::duration_cast<Clock::duration>(Unit(static_cast<typename Unit::rep>(count)));
    for (Clock::time_point now = start; now < deadline; now = Clock::now()) {
        check_stop(L);
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, SLEEP_POLL));
    }
}

int sleep_seconds(Call& call) {
    sleep_units<std::chrono::seconds>(call.state(), sleep_count(call));
    return 0;
}

int sleep_milliseconds(Call& call) {
    sleep_units<std::chrono::milliseconds>(call.state(), sleep_count(call));
    return 0;
}

}  // namespace

}  // namespace extra

void utilities_group(Registrar& r) {
    r.zorv()
        .function<extra::base64>("base64")
        .function<extra::unbase64>("unbase64")
        .function<extra::bytes_to_string>("bytes_to_string")
        .function<extra::gzip>("gzip")
        .function<extra::message>("message")
        .function<extra::split>("split")
        .function<extra::splitn>("splitn")
        .function<extra::rsplit>("rsplit")
        .function<extra::rsplitn>("rsplitn")
        .function<extra::sleep_seconds>("sleep")
        .function<extra::sleep_seconds>("sleep_sec")
        .function<extra::sleep_milliseconds>("sleep_ms")
        .function<extra::print_table>("print_table");
}

}  // namespace response
