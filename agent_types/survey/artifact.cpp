/*
 * Holds the artifact-specific parts of the survey item pipeline and the JSON layout of its record.
 * ArtifactKind::complete derives the payload and name from an entry's path and params, and
 * SurveyArtifact::emit lays out the ids, entry, times, hashes, signature and package as one item.
 */
#include "agent_types/survey/artifact.hpp"

#include "agent_types/survey/encoded_command.hpp"
#include "agent_types/survey/traits.hpp"

namespace agent_types::survey::artifact {

void ArtifactEntry::emit(JsonSink& s) const {
    s.path("path", path);
    s.text("params", params);
    s.text("kind", kind);
    s.time("executedOn", executedOn);
    s.time("modifiedOn", modifiedOn);
    s.text_or_omit("decodedPayload", decodedPayload);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    s.text("name", name);
}

SurveyArtifact SurveyArtifact::defaults() {
    SurveyArtifact record{};
    record.entry.foundOn = support::UtcTime::now();
    return record;
}

void SurveyArtifact::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    // The entry opens no object of its own, so its keys sit beside itemId and must not clash with
    // the keys of the other blocks.
    entry.emit(s);
    times.emit(s);
    emit_hashes(s, hashes);
    s.boolean("signed", signed_);
    emit_signature(s, signature);
    s.boolean("managed", managed);
    emit_package(s, package);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyArtifact)

void ArtifactKind::complete(ArtifactEntry& entry) {
    // With path "/usr/bin/pwsh" and params "-e aGk=" the payload becomes "hi". Without a path,
    // params or a PowerShell name, decodedPayload keeps the value it had.
    apply_encoded_command(entry.decodedPayload, entry.path, entry.params);
    entry.name = traits::file_name_text(entry.path);
}

ArtifactBuilder build_artifacts(std::vector<ArtifactEntry> entries, bool no_intense_io, HashCache& cache,
                                PackageLookup* lookup) {
    return ArtifactBuilder(std::move(entries), no_intense_io, cache, lookup);
}

}  // namespace agent_types::survey::artifact
