/*
 * Emits one installed-application record as JSON members through a sink. The order of the calls in
 * emit is the order of the keys. The install date is a calendar date, not an instant, so it is
 * formatted here and sent as text.
 */
#include "agent_types/survey/application.hpp"

#include <fmt/format.h>

namespace agent_types::survey::application {

std::string format_install_date(const std::chrono::year_month_day& date) {
    const int year = static_cast<int>(date.year());
    const auto month = static_cast<unsigned>(date.month());
    const auto day = static_cast<unsigned>(date.day());
    // The sign is written apart from the padding: year -5 gives "-0005", while {:04} on -5 itself
    // would count the sign and give "-005".
    if (year < 0) return fmt::format("-{:04}-{:02}-{:02}", -year, month, day);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

void ApplicationItem::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    s.text("name", std::string_view(name));
    s.text("version", std::string_view(version));
    s.text("publisher", publisher);
    if (installDate) {
        const std::string date = format_install_date(*installDate);
        s.text("installDate", std::string_view(date));
    } else {
        s.null("installDate");
    }
    s.text("cpe23Uri", cpe23Uri);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("vendor", vendor);
    s.text("product", product);
}

AGENT_TYPES_DEFINE_JSON_FORMS(ApplicationItem)

}  // namespace agent_types::survey::application
