#include "response/extra.hpp"

#include <optional>
#include <string>

#include "response/run.hpp"

namespace response {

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

}  // namespace

void utilities_group(Registrar& r) { r.zorv().function<message>("message"); }

}  // namespace response
