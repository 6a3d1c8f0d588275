/*
 * Turns a ChannelError into text in two forms, a sentence for log readers and the bare variant
 * name for diagnostics, both picked by the stored kind.
 */
#include "agent/flow/channel_error.hpp"

namespace agent::flow {

std::string ChannelError::display() const {
    switch (kind_) {
        case Kind::ReceiveFromNodes: return "Unable to receive from nodes";
        case Kind::SendToNodes: return "Unable to send to nodes";
        // The cause is dereferenced without a test, because the factories for the two "failed"
        // kinds are the ones that store it.
        case Kind::ReceiveFromNodesFailed: return "Unable to receive from nodes: " + cause_->display();
        case Kind::ReceiveFromMain: return "Unable to receive from main";
        case Kind::SendToMain: return "Unable to send to main";
        case Kind::ReceiveFromMainFailed: return "Unable to receive from main: " + cause_->display();
    }
    // Reached only by a value outside the enumerators, since every kind returns above.
    return {};
}

std::string ChannelError::debug() const {
    switch (kind_) {
        case Kind::ReceiveFromNodes: return "ReceiveFromNodes";
        case Kind::SendToNodes: return "SendToNodes";
        case Kind::ReceiveFromNodesFailed: return "ReceiveFromNodesFailed(" + cause_->debug() + ")";
        case Kind::ReceiveFromMain: return "ReceiveFromMain";
        case Kind::SendToMain: return "SendToMain";
        case Kind::ReceiveFromMainFailed: return "ReceiveFromMainFailed(" + cause_->debug() + ")";
    }
    return {};
}

}  // namespace agent::flow
