#include "agent/flow/housekeeping.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <fcntl.h>

#include "agent/flow/due_time.hpp"
#include "agent/self_delete.hpp"
#include "agent_types/db/client.hpp"
#include "platforms/linux/install/files.hpp"
#include "support/fatal.hpp"
#include "support/io_error.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace agent::flow {

namespace {

namespace client = agent_types::db::client;
using agent_types::db::StoreResult;
using support::MonotonicTime;
using support::UtcTime;

constexpr std::string_view HOUSEKEEPING_TARGET = "agent::flow";
constexpr std::string_view ROTATION_TARGET = "agent::flow::log_rotation";

constexpr std::int64_t HOUSEKEEPING_DAY_SECONDS = 86400;
constexpr std::chrono::seconds HOUSEKEEPING_DAY{HOUSEKEEPING_DAY_SECONDS};
constexpr std::chrono::seconds FIRST_MAINTENANCE_RETRY{60};
constexpr std::chrono::seconds LONGEST_MAINTENANCE_RETRY{3600};
constexpr std::uint64_t DEFAULT_TIME_TO_LIVE_SECONDS = 14400;
constexpr std::uint64_t DEFAULT_LOG_RETENTION_DAYS = 7;

// ---- time ----

// Whether `seconds` have passed from `from` to `now`. A span too long for the
// clock never passes.
bool seconds_passed(MonotonicTime from, MonotonicTime now, std::uint64_t seconds) {
    return now >= later_by(from, seconds);
}

// The wait until one day after `last_vacuum`, as the wall clock says now,
// kept within 0 and one day: a `lastVacuum` in the future waits a day at most.
std::chrono::nanoseconds wait_after_last_vacuum(UtcTime last_vacuum, UtcTime now) {
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(last_vacuum.seconds, now.seconds, &seconds))
        seconds = last_vacuum.seconds < now.seconds ? std::numeric_limits<std::int64_t>::min()
                                                    : std::numeric_limits<std::int64_t>::max();
    seconds = std::clamp<std::int64_t>(seconds, -2 * HOUSEKEEPING_DAY_SECONDS, 2 * HOUSEKEEPING_DAY_SECONDS);
    const auto wait = std::chrono::seconds(seconds + HOUSEKEEPING_DAY_SECONDS) +
                      std::chrono::nanoseconds(static_cast<std::int64_t>(last_vacuum.nanos) -
                                               static_cast<std::int64_t>(now.nanos));
    return std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0), HOUSEKEEPING_DAY);
}

// ---- maintenance ----

void log_store_failure(std::string_view target, const StoreResult<void>& result) {
    if (!result) support::log::error(target, "{}", result.error().display());
}

// Load the State row, VACUUM, then remember when.
[[nodiscard]] StoreResult<void> vacuum_and_record(const agent_types::db::DbHandle& handle) {
    if (auto state = client::load_state(handle); !state) return std::unexpected(state.error());
    if (auto vacuumed = client::vacuum(handle); !vacuumed) return vacuumed;
    const UtcTime now = UtcTime::now();
    if (auto saved = client::update_state(handle, [now](auto& s) { s.last_vacuum = now; }); !saved)
        return std::unexpected(saved.error());
    return {};
}

// ---- log rotation ----

// Takes a number of `min` to `max` digits from the front of `text`.
std::optional<std::int64_t> take_date_number(std::string_view& text, std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < text.size() && n < max && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
    if (n < min) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

bool take_date_dash(std::string_view& text) {
    if (!text.starts_with('-')) return false;
    text.remove_prefix(1);
    return true;
}

// "%Y-%m-%d" as days since 1970-01-01: the year of up to four digits, or a
// sign and up to six; the month and the day of one or two; an existing date
// and nothing after it.
std::optional<std::int64_t> parse_log_date(std::string_view text) {
    bool negative = false;
    std::size_t year_digits = 4;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        year_digits = 6;
    }
    const auto year = take_date_number(text, 1, year_digits);
    if (!year || !take_date_dash(text)) return std::nullopt;
    const auto month = take_date_number(text, 1, 2);
    if (!month || !take_date_dash(text)) return std::nullopt;
    const auto day = take_date_number(text, 1, 2);
    if (!day || !text.empty()) return std::nullopt;
    const std::int64_t y = negative ? -*year : *year;
    static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap_year = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] ||
        (*month == 2 && *day == 29 && !leap_year))
        return std::nullopt;
    return support::days_from_civil(y, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

// The date a dated log file name carries: the part after the first "-", with
// every ".log" taken out ("agent-2022-01-02.log", "x-2022-01-01.log.log").
std::optional<std::int64_t> log_file_date(std::string_view name) {
    const auto dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string rest(name.substr(dash + 1));
    for (auto at = rest.find(".log"); at != std::string::npos; at = rest.find(".log", at)) rest.erase(at, 4);
    return parse_log_date(rest);
}

// Today's local date as days since 1970-01-01.
std::optional<std::int64_t> local_today() {
    const auto now = static_cast<std::time_t>(UtcTime::now().seconds);
    std::tm local{};
    if (!::localtime_r(&now, &local)) return std::nullopt;
    return support::days_from_civil(std::int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                    static_cast<unsigned>(local.tm_mday));
}

// Files dated before this day go. A retention reaching past any date a name
// can carry keeps everything.
std::int64_t rotation_cut_off(std::int64_t today, std::uint64_t retention_days) {
    constexpr std::uint64_t beyond_any_date = std::uint64_t{1} << 40;
    if (retention_days >= beyond_any_date) return std::numeric_limits<std::int64_t>::min();
    return today - static_cast<std::int64_t>(retention_days);
}

}  // namespace

void first_maintenance(AgentFlow& flow) {
    if (!flow.db) return;
    const auto handle = flow.db->handle();
    // A missing or unreadable row counts as none (the load logs its own WARN).
    auto state = client::load_state(handle);
    std::optional<UtcTime> last_vacuum = state ? state->last_vacuum : std::nullopt;
    if (!last_vacuum) {
        const std::uint32_t hours = flow.config.retention_hours();
        log_store_failure(HOUSEKEEPING_TARGET, client::apply_rts_retention_policy(handle, hours));
        log_store_failure(HOUSEKEEPING_TARGET, client::apply_retention_policy(handle, hours));
        if (auto vacuumed = client::vacuum(handle); !vacuumed)
            support::log::error(HOUSEKEEPING_TARGET, "Unable to perform database maintenance: {}", vacuumed.error().display());
        if (state) {
            const UtcTime now = UtcTime::now();
            last_vacuum = now;
            auto saved = client::update_state(handle, [now](auto& s) { s.last_vacuum = now; });
            if (!saved) support::log::error(HOUSEKEEPING_TARGET, "{}", saved.error().display());
        }
    }
    // Without a State row there is no daily maintenance in this process.
    if (last_vacuum) flow.next_maintenance = support::monotonic_now() + wait_after_last_vacuum(*last_vacuum, UtcTime::now());
}

void run_maintenance(AgentFlow& flow) {
    if (!flow.next_maintenance || !flow.db || is_busy(flow)) return;
    if (support::monotonic_now() < *flow.next_maintenance) return;
    if (flow.rts) rts::set_status(*flow.rts, false);
    if (auto done = vacuum_and_record(flow.db->handle()); !done) {
        support::log::error(HOUSEKEEPING_TARGET, "Could not perform database maintenance: {}", done.error().display());
        flow.maintenance_backoff = flow.maintenance_backoff.count() == 0
                                       ? FIRST_MAINTENANCE_RETRY
                                       : std::min(flow.maintenance_backoff * 2, LONGEST_MAINTENANCE_RETRY);
        flow.next_maintenance = support::monotonic_now() + flow.maintenance_backoff;
        return;
    }
    flow.maintenance_backoff = std::chrono::seconds(0);
    flow.next_maintenance = support::monotonic_now() + HOUSEKEEPING_DAY;
}

void check_time_to_live(AgentFlow& flow) {
    if (!flow.config.is_temporary_run() || is_busy(flow)) return;
    const std::uint64_t allowed = flow.config.options.max_total_runtime.value_or(DEFAULT_TIME_TO_LIVE_SECONDS);
    if (!seconds_passed(flow.started, support::monotonic_now(), allowed)) return;
    support::log::debug(HOUSEKEEPING_TARGET, "Time to live exceeded, self destruct mode activated");
    self_delete::self_delete();
    support::quick_exit(0);
}

namespace log_rotation {

void rotate_logs(AgentFlow& flow) {
    const MonotonicTime now = support::monotonic_now();
    if (flow.last_log_rotation && !seconds_passed(*flow.last_log_rotation, now, HOUSEKEEPING_DAY_SECONDS)) return;
    // Taken before the listing, so a directory that cannot be read waits a day too.
    flow.last_log_rotation = now;

    const auto directory = flow.config.log_directory();
    // Opened once; every entry is removed through this descriptor, so a path
    // changed under us after the listing cannot redirect a removal.
    auto dir = linux_survey::install::open_directory(directory);
    if (!dir) {
        support::log::error(HOUSEKEEPING_TARGET, "{}", dir.error().display());
        return;
    }
    auto names = linux_survey::install::list_entries(dir->get());
    if (!names) {
        support::log::error(HOUSEKEEPING_TARGET, "{}", names.error().display());
        return;
    }
    const auto today = local_today();
    if (!today) {
        support::log::error(HOUSEKEEPING_TARGET, "Cannot tell the local date");
        return;
    }
    const auto& file = flow.config.file;
    const std::uint64_t retention = file && file->log_retention ? *file->log_retention : DEFAULT_LOG_RETENTION_DAYS;
    const std::int64_t cut_off = rotation_cut_off(*today, retention);

    for (const auto& name : *names) {
        if (!support::is_valid_utf8(name)) continue;
        const auto date = log_file_date(name);
        if (!date || *date >= cut_off) continue;
        // A link goes itself, a FIFO is never opened, a directory stays.
        if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
            support::log::error(ROTATION_TARGET, "{}", support::IoError::last_os_error().display());
    }
}

}  // namespace log_rotation

}  // namespace agent::flow
