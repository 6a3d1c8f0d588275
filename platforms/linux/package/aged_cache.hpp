#pragma once
// A map whose entries remember when they were made, kept in that order too,
// so the oldest can be dropped first: by age (a sweep) or by count (the
// capacity). Replacing a value gives it a new time and moves it to the back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace linux_survey::package_manager::detail {

template <class Value>
class AgedCache {
public:
    using Clock = std::chrono::steady_clock;

    struct Slot {
        Clock::time_point made;
        Value value;
    };

    explicit AgedCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    std::size_t size() const { return slots_.size(); }

    const Slot* find(const std::string& key) const {
        const auto it = slots_.find(key);
        return it == slots_.end() ? nullptr : &it->second.slot;
    }

    // Inserts or replaces; then drops the oldest entries beyond the capacity.
    void put(const std::string& key, Value value, Clock::time_point made) {
        const std::uint64_t serial = next_serial_++;
        auto [it, inserted] = slots_.try_emplace(key);
        it->second = Held{serial, Slot{made, std::move(value)}};
        order_.push_back(Record{key, serial, made});
        while (slots_.size() > capacity_) pop_front();
        if (!inserted && order_.size() > 2 * slots_.size() + 64) compact();
    }

    // Drops every entry made at or before `limit`.
    void drop_made_until(Clock::time_point limit) {
        while (!order_.empty() && order_.front().made <= limit) pop_front();
    }

private:
    struct Held {
        std::uint64_t serial = 0;  // the order record that made it
        Slot slot;
    };
    struct Record {
        std::string key;
        std::uint64_t serial;
        Clock::time_point made;
    };

    void pop_front() {
        const Record& front = order_.front();
        const auto it = slots_.find(front.key);
        if (it != slots_.end() && it->second.serial == front.serial) slots_.erase(it);
        order_.pop_front();
    }

    // Removes the order records of replaced values.
    void compact() {
        std::deque<Record> live;
        for (auto& record : order_) {
            const auto it = slots_.find(record.key);
            if (it != slots_.end() && it->second.serial == record.serial) live.push_back(std::move(record));
        }
        order_ = std::move(live);
    }

    std::size_t capacity_;
    std::uint64_t next_serial_ = 1;
    std::unordered_map<std::string, Held> slots_;
    std::deque<Record> order_;
};

}  // namespace linux_survey::package_manager::detail
