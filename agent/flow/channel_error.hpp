/*
 * Describes a channel failure as a kind plus, for the two kinds that wrap another error, that
 * error. The constructor is private, so values come from the named factories, which keep the kind
 * and the presence of a cause in step. The text methods and source() rely on that pairing.
 */
#pragma once
// The failure of a signal channel operation between the service loop and
// its workers.
#include <optional>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace agent::flow {

class ChannelError {
public:
    // A new kind needs a factory here and a case in both switches of the text methods, which
    // otherwise return an empty string for it.
    enum class Kind {
        ReceiveFromNodes,
        SendToNodes,
        ReceiveFromNodesFailed,
        ReceiveFromMain,
        SendToMain,
        ReceiveFromMainFailed,
    };

    static ChannelError receive_from_nodes() { return ChannelError(Kind::ReceiveFromNodes, std::nullopt); }
    static ChannelError send_to_nodes() { return ChannelError(Kind::SendToNodes, std::nullopt); }
    static ChannelError receive_from_nodes_failed(support::BoxedError cause) {
        return ChannelError(Kind::ReceiveFromNodesFailed, std::move(cause));
    }
    static ChannelError receive_from_main() { return ChannelError(Kind::ReceiveFromMain, std::nullopt); }
    static ChannelError send_to_main() { return ChannelError(Kind::SendToMain, std::nullopt); }
    static ChannelError receive_from_main_failed(support::BoxedError cause) {
        return ChannelError(Kind::ReceiveFromMainFailed, std::move(cause));
    }

    Kind kind() const { return kind_; }
    std::string display() const;
    std::string debug() const;
    // The cause of the two "failed" variants.
    std::optional<support::BoxedError> source() const { return cause_; }

private:
    ChannelError(Kind kind, std::optional<support::BoxedError> cause) : kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    std::optional<support::BoxedError> cause_;
};

}  // namespace agent::flow
