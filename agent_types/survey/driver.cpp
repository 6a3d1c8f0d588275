/*
 * Supplies the driver steps of the item pipeline and the JSON layout of the driver item.
 * DriverKind completes an entry with its name and event time, drops it when it has no path, and
 * hands the finished record to the ids module. Unlike artifacts and autostarts, drivers have no
 * command line to decode.
 */
#include "agent_types/survey/driver.hpp"

#include "agent_types/boot_time.hpp"
#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/traits.hpp"

namespace agent_types::survey::driver {

void DriverEntry::emit(JsonSink& s) const {
    s.path("path", path);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("name", name);
}

void SurveyDriver::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    entry.emit(s);
    emit_hashes(s, hashes);
    times.emit(s);
    s.boolean("signed", signed_);
    emit_signature(s, signature);
    s.boolean("managed", managed);
    emit_package(s, package);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyDriver)

DriverEntry new_driver_record() {
    DriverEntry entry;
    entry.foundOn = support::UtcTime::now();
    return entry;
}

void DriverKind::complete(DriverEntry& entry) {
    entry.name = traits::file_name_text(entry.path);
    // The boot time replaces whatever event time the collector set, so drivers completed in one
    // run share the host's boot time instead of a load time of their own.
    entry.eventTime = BOOT_TIME();
}

// Only a missing path counts; a path that is present but empty passes, unlike in the autostart
// check.
bool DriverKind::skip(const DriverEntry& entry) { return !entry.path; }

void DriverKind::compute_ids(SurveyDriver& driver) { ids::compute_driver_ids(driver); }

DriverBuilder build_drivers(std::vector<DriverEntry> entries, bool no_intense_io, HashCache& cache,
                            PackageLookup* lookup) {
    return DriverBuilder(std::move(entries), no_intense_io, cache, lookup);
}

SurveyDriver replace_driver_fields(SurveyDriver driver, DriverEntry entry) {
    // Both arguments are taken by value and moved on, so a caller that passes copies keeps its own
    // item unchanged.
    return with_entry(std::move(driver), std::move(entry));
}

}  // namespace agent_types::survey::driver
