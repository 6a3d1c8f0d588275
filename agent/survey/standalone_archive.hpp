#pragma once
// The stand-alone survey's archive: the results stream's parts and the
// manifest as members of one tar file.
#include <cstdint>
#include <expected>

#include "agent/survey/context.hpp"
#include "agent/survey/standalone.hpp"
#include "agent_types/survey/results_stream.hpp"
#include "support/error.hpp"

namespace agent::survey {

struct ArchiveSummary {
    std::size_t members = 0;
    std::uint64_t bytes = 0;
};

// Empties `file` and writes into it, in stream order: each JSON-lines part
// gzip'd (level 1) as "<name>.ndjson.gz", then each memory image raw as
// "memscans/<name>" (a name already written is skipped), then
// "manifest.json.gz": `survey`'s manifest with "files", the JSON-lines
// members in archive order less the "filerep" and "script" ones. A store
// failure met by the walk ends it before the manifest. What was written
// stays on any failure.
[[nodiscard]] std::expected<ArchiveSummary, support::BoxedError> write_survey_archive(
    ArchiveFile& file, agent_types::survey::results::SurveyResults& results, const SurveyData& survey);

}  // namespace agent::survey
