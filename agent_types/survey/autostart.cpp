/*
 * Prepares autostart entries for the item pipeline and writes the finished items as JSON.
 * AutostartKind::complete passes each entry through fill_command_fields, while AutostartKind::skip
 * rejects entries whose path is missing or blank. SurveyAutoStart::emit then merges the entry with
 * the file blocks into one flat item.
 */
#include "agent_types/survey/autostart.hpp"

#include "agent_types/survey/encoded_command.hpp"
#include "agent_types/survey/traits.hpp"
#include "support/text.hpp"

namespace agent_types::survey::autostart {

void AutostartEntry::emit(JsonSink& s) const {
    s.text("place", place);
    s.path("path", path);
    s.text("params", params);
    s.text("kind", kind);
    s.text("raw", raw);
    s.text_or_omit("decodedPayload", decodedPayload);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("commandLine", commandLine);
    s.text("name", name);
}

SurveyAutoStart SurveyAutoStart::defaults() {
    SurveyAutoStart record{};
    record.entry = new_autostart_record();
    return record;
}

void SurveyAutoStart::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    entry.emit(s);
    // Hashes come before times here, the reverse of the artifact item, so the two layouts cannot
    // share one emit.
    emit_hashes(s, hashes);
    times.emit(s);
    s.boolean("managed", managed);
    emit_package(s, package);
    s.boolean("signed", signed_);
    emit_signature(s, signature);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyAutoStart)

AutostartEntry new_autostart_record() {
    AutostartEntry entry;
    entry.foundOn = support::UtcTime::now();
    return entry;
}

AutostartEntry fill_command_fields(AutostartEntry entry) {
    apply_encoded_command(entry.decodedPayload, entry.path, entry.params);
    if (entry.params) {
        if (entry.path && support::is_valid_utf8(entry.path->native())) {
            // Joined with one space and no quoting: "/bin/sh" and "-c x" give "/bin/sh -c x".
            // Params that are present but empty still leave the trailing space, and a path with
            // spaces cannot be split off again.
            entry.commandLine = entry.path->native() + " " + *entry.params;
        } else {
            // Params without a usable path clear a command line set earlier, so it cannot disagree
            // with the other fields.
            entry.commandLine.reset();
        }
    }
    entry.name = traits::file_name_text(entry.path);
    return entry;
}

void AutostartKind::complete(AutostartEntry& entry) { entry = fill_command_fields(std::move(entry)); }

bool AutostartKind::skip(const AutostartEntry& entry) {
    // The path test must come first, as the right side dereferences it. Undecodable bytes become
    // visible replacement characters, so a path made only of them is kept, while "  " is dropped.
    return !entry.path || support::trim(support::utf8_lossy(entry.path->native())).empty();
}

AutostartBuilder build_autostarts(std::vector<AutostartEntry> entries, bool no_intense_io, HashCache& cache,
                                  PackageLookup* lookup) {
    return AutostartBuilder(std::move(entries), no_intense_io, cache, lookup);
}

}  // namespace agent_types::survey::autostart
