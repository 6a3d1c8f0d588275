#include "agent/flow/rts_handles.hpp"

#include <string_view>

#include "support/log.hpp"

namespace agent::rts {

namespace {

constexpr std::string_view LOG_TARGET = "agent::rts";

// Sends `value` unless the channel's last successful send carried it. A
// failed send is logged and remembered as no send, so the next call tries again.
void send_changed(const support::Sender<std::optional<bool>>& sender, std::optional<bool>& last_sent, bool value,
                  std::string_view thread) {
    if (last_sent == value) return;
    if (auto sent = sender.send(value); !sent) {
        support::log::error(LOG_TARGET, "Cannot communicate with {} thread: {}", thread, sent.error().display());
        return;
    }
    last_sent = value;
}

}  // namespace

void set_status(flow::RtsHandles& handles, std::optional<bool> monitored) {
    if (!monitored) return;
    send_changed(handles.process, handles.process_sent, *monitored, "process");
    send_changed(handles.memory, handles.memory_sent, *monitored, "memory");
}

}  // namespace agent::rts
