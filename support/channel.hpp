#pragma once
// An unbounded FIFO channel with clonable senders and one receiver.
//
// `auto [tx, rx] = support::channel<T>();` Copies of a `Sender` feed the same
// queue. A blocking receive waits for a value and reports `Disconnected`
// once every sender is gone and the queue is empty; a non-blocking receive
// tells `Empty` from `Disconnected`. A send fails only when the receiver is
// gone; the failed value comes back inside the error, which displays
// "sending on a closed channel".
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/error.hpp"

namespace support {

template <class T>
struct SendError {
    T value;
    std::string display() const { return "sending on a closed channel"; }
    std::string debug() const { return "SendError { .. }"; }
    std::optional<BoxedError> source() const { return std::nullopt; }
};

// The receiver's error: every sender is gone and nothing is left.
struct RecvError {
    std::string display() const { return "receiving on a closed channel"; }
    std::string debug() const { return "RecvError"; }
    std::optional<BoxedError> source() const { return std::nullopt; }
};

enum class TryRecvError { Empty, Disconnected };

// A failed non-blocking receive as an error value, for callers that box it
// as the cause of their own error.
struct TryRecvFailure {
    TryRecvError kind;
    std::string display() const {
        return kind == TryRecvError::Empty ? "receiving on an empty channel" : "receiving on a closed channel";
    }
    std::string debug() const { return kind == TryRecvError::Empty ? "Empty" : "Disconnected"; }
    std::optional<BoxedError> source() const { return std::nullopt; }
};
enum class RecvTimeoutError { Timeout, Disconnected };

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            detach();
            state_ = other.state_;
            attach();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            detach();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    // Queues `value`; fails (handing the value back) when the receiver is gone.
    [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
        if (!state_) return std::unexpected(SendError<T>{std::move(value)});
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return {};
    }

    // Explicit copy, for readers used to cloning senders.
    Sender clone() const { return *this; }

    // Whether the receiver still exists, i.e. whether a send could succeed.
    [[nodiscard]] bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    // Whether this sender feeds `receiver`.
    [[nodiscard]] bool feeds(const Receiver<T>& receiver) const { return state_ && state_ == receiver.state_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next value; fails once every sender is gone and the queue is empty.
    [[nodiscard]] std::expected<T, RecvError> recv() const {
        if (!state_) return std::unexpected(RecvError{});
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (state_->queue.empty()) return std::unexpected(RecvError{});
        return pop();
    }

    // The next value if one is queued.
    [[nodiscard]] std::expected<T, TryRecvError> try_recv() const {
        if (!state_) return std::unexpected(TryRecvError::Disconnected);
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) return pop();
        return std::unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }

    // Waits at most `timeout` for the next value.
    template <class Rep, class Period>
    [[nodiscard]] std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
        if (!state_) return std::unexpected(RecvTimeoutError::Disconnected);
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!state_->queue.empty()) return pop();
        return std::unexpected(state_->senders == 0 ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
    }

    // The number of values queued now. Only this receiver takes values out,
    // so at least this many can be received without waiting.
    [[nodiscard]] std::size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel();
    friend class Sender<T>;

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // Caller holds the lock and the queue is not empty.
    T pop() const {
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: its first sender and its only receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace support
