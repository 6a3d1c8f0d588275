/*
 * Drains the survey's results stream into a tar written through the archive's descriptor, one part
 * at a time, then adds a manifest. The walk comes first because it gathers the member names that
 * the manifest lists. Each failure returns at once, so a tar without its manifest comes from a run
 * that did not complete.
 */
#include "agent/survey/standalone_archive.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/api_client.hpp"
#include "compressor/compressor.hpp"
#include "support/log.hpp"
#include "support/tar.hpp"

namespace agent::survey {

namespace {

constexpr std::string_view TARGET = "agent::survey";
constexpr std::uint32_t COMPRESSION_LEVEL = 1;

}  // namespace

std::expected<ArchiveSummary, support::BoxedError> write_survey_archive(
    ArchiveFile& file, agent_types::survey::results::SurveyResults& results, const SurveyData& survey) {
    if (auto begun = file.begin_writing(); !begun) return std::unexpected(std::move(begun.error()));
    support::tar::TarWriter tar(file.fd());
    // Tar errors are rewrapped by `file` so that the message names the archive's path; compression
    // and store errors pass on with their own text.
    auto add = [&](const std::string& member, std::string_view bytes) -> std::expected<void, support::BoxedError> {
        if (auto added = tar.add(member, bytes); !added) return std::unexpected(file.failure(added.error().display()));
        return {};
    };

    std::vector<std::string> files;
    std::set<std::string> images;
    // An empty result ends the loop both at the end of the stream and after a store failure; the
    // `results.error()` check below tells the two apart.
    while (auto part = results.next_part()) {
        if (part->name.ends_with(".mem")) {
            std::string member = "memscans/" + part->name;
            // The same name is the same bytes again.
            if (!images.insert(member).second) {
                support::log::debug(TARGET, "Skipping repeated memory image {}", member);
                continue;
            }
            support::log::debug(TARGET, "Writing {} bytes to {}", part->bytes.size(), member);
            if (auto added = add(member, part->bytes); !added) return std::unexpected(std::move(added.error()));
            continue;
        }
        std::string member = part->name + ".ndjson.gz";
        support::log::debug(TARGET, "Writing {} bytes to {}", part->bytes.size(), member);
        auto packed = compressor::compress(std::string_view(part->bytes), COMPRESSION_LEVEL);
        if (!packed) return std::unexpected(support::BoxedError(std::move(packed.error())));
        if (auto added = add(member, *packed); !added) return std::unexpected(std::move(added.error()));
        // The test is on the prefix: a part "script" is stored as "script.ndjson.gz" but stays out
        // of the list. The move comes last because `add` and both tests still read `member`.
        if (!member.starts_with("filerep") && !member.starts_with("script")) files.push_back(std::move(member));
    }
    // A walk that met a store failure has failed: no manifest.
    if (const auto& failed = results.error()) return std::unexpected(support::BoxedError(*failed));

    auto manifest = agent_types::survey::results::manifest_to_value(survey);
    manifest["files"] = files;
    auto text = api::write_ordered_json(manifest);
    if (!text) return std::unexpected(support::BoxedError(std::move(text.error())));
    auto packed = compressor::compress(std::string_view(*text), COMPRESSION_LEVEL);
    if (!packed) return std::unexpected(support::BoxedError(std::move(packed.error())));
    support::log::debug(TARGET, "Writing {} bytes to {}", packed->size(), "manifest.json.gz");
    if (auto added = add("manifest.json.gz", *packed); !added) return std::unexpected(std::move(added.error()));

    // A failure here fails the whole call, even though each member was already added.
    if (auto finished = tar.finish(); !finished) return std::unexpected(file.failure(finished.error().display()));
    return ArchiveSummary{tar.members(), tar.bytes_written()};
}

}  // namespace agent::survey
