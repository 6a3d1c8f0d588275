#pragma once
// Application items: installed applications.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_types/survey/blocks.hpp"
#include "agent_types/survey/json.hpp"
#include "support/json_writer.hpp"
#include "support/time.hpp"

namespace agent_types::survey::application {

struct ApplicationItem {
    std::optional<std::string> itemId;
    std::optional<std::string> instanceId;
    std::string name;
    std::string version;
    std::optional<std::string> publisher;
    std::optional<std::chrono::year_month_day> installDate;  // written "YYYY-MM-DD"
    std::optional<std::string> cpe23Uri;
    std::optional<support::UtcTime> foundOn;
    std::optional<support::UtcTime> eventTime;
    std::optional<std::string> vendor;
    std::optional<std::string> product;

    // All members in line order.
    void emit(JsonSink& sink) const;
    // The compact JSON line, or the writer's error (no partial line).
    [[nodiscard]] std::expected<std::string, support::JsonWriteError> write_json() const;
    // Writes the object into a writer that expects a value.
    void write_to(support::JsonWriter& writer) const;
    // The same keys and values as an object (keys sorted).
    nlohmann::json to_value() const;

    friend bool operator==(const ApplicationItem&, const ApplicationItem&) = default;
};

// "2024-02-29"; years outside 0..9999 keep their sign and digits.
std::string format_install_date(const std::chrono::year_month_day& date);

}  // namespace agent_types::survey::application
