/*
 * Builds process items in stages and writes them as JSON. from_process_record derives the fields
 * that depend on other host fields, and fill_hashes, fill_file_times and fill_package then add
 * file data to a SurveyProcess, working from process.path. fill_hashes has to run before
 * fill_package, which passes the stored digests to the verifier. These three stages turn away a
 * path marked as deleted, because another file may now have that name.
 */
#include "agent_types/survey/process.hpp"

#include <array>

#include "agent_types/survey/encoded_command.hpp"
#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/item_builder.hpp"
#include "agent_types/survey/traits.hpp"
#include "support/text.hpp"

namespace agent_types::survey::process {

HostProcess new_process_fields() {
    HostProcess p;
    p.foundOn = support::UtcTime::now();
    return p;
}

HostProcess from_process_record(HostProcess p) {
    p.accountId = ids::process_account_id(p);
    // Decoding runs while commandLine still holds only what the host gave; after the fallback
    // below, it would be handed the bare path as if it were a command line.
    apply_encoded_command(p.decodedPayload, p.path, p.commandLine);
    p.name = traits::file_name_text(p.path);
    if (!p.commandLine && p.path && support::is_valid_utf8(p.path->native())) p.commandLine = p.path->native();
    return p;
}

SurveyProcess SurveyProcess::create() {
    SurveyProcess p;
    p.process = new_process_fields();
    return p;
}

SurveyProcess replace_process_fields(SurveyProcess process, HostProcess fields) {
    process.process = std::move(fields);
    return process;
}

void HostProcess::emit(JsonSink& s) const {
    s.path("path", path);
    s.uint("pid", pid);
    s.uint("ppid", ppid);
    s.text("commandLine", commandLine);
    s.text("owner", owner);
    s.text("uid", uid);
    s.text("accountId", accountId);
    s.time("started", started);
    s.path("parentPath", parentPath);
    s.text("processName", processName);
    s.text("parentProcessName", parentProcessName);
    s.text("grandParentProcessName", grandParentProcessName);
    s.text("parentCommandLine", parentCommandLine);
    s.text_or_omit("decodedPayload", decodedPayload);
    s.time("foundOn", foundOn);
    s.time("eventTime", eventTime);
    if (bitness) s.uint("bitness", *bitness);
    s.text("name", name);
    s.boolean("ppidSpoofed", ppidSpoofed);
}

void SurveyProcess::emit(JsonSink& s) const {
    s.text("itemId", itemId);
    s.text("instanceId", instanceId);
    s.text("processId", processId);
    // The nested process block is written into the item's own object, so its keys sit beside
    // itemId and the hashes; the JSON is flat although the struct is not.
    process.emit(s);
    emit_hashes(s, hashes);
    times.emit(s);
    s.boolean("signed", signed_);
    emit_signature(s, signature);
    s.boolean("managed", managed);
    emit_package(s, package);
    s.boolean("realTime", realTime);
}

AGENT_TYPES_DEFINE_JSON_FORMS(SurveyProcess)

std::expected<std::string, support::BoxedError> SurveyProcess::to_json_line() const {
    auto line = write_json();
    if (!line) return std::unexpected(json_error(line.error()));
    return std::move(*line);
}

void fill_hashes(SurveyProcess& p, HashCache& cache, const support::HostRoot& root) {
    if (!p.process.path) return;
    if (auto deleted = deleted_file_reason(*p.process.path)) {
        p.hashes = failed_hashes(std::move(*deleted));
        return;
    }
    auto hashed = hash_file_cached(*p.process.path, cache, root);
    // A read error is not returned to the caller; its text is kept in the item's hash block
    // instead.
    p.hashes = hashed ? std::move(*hashed) : failed_hashes(traits::error_text(hashed.error()));
}

void fill_file_times(SurveyProcess& p, const support::HostRoot& root) {
    if (!p.process.path || deleted_file_reason(*p.process.path)) {
        // Assigning an empty block drops times left from an earlier call.
        p.times = FileTimes{};
        return;
    }
    auto times = FileTimes::from_path(*p.process.path, root);
    p.times = times ? *times : FileTimes{};
}

SurveyProcess fill_signature(const std::optional<std::monostate>& /*checker*/, SurveyProcess process) {
    return process;
}

SurveyProcess fill_package(PackageLookup& verifier, SurveyProcess process) {
    if (!process.process.path) return process;
    // The file that was run is gone: no package can vouch for it.
    if (deleted_file_reason(*process.process.path)) {
        process.managed = false;
        return process;
    }
    // The verifier gets whatever the hash block holds, so the digests must belong to the current
    // path by now.
    const std::array<std::string, 3> digests{process.hashes.md5, process.hashes.sha1, process.hashes.sha256};
    if (auto answer = verifier.verify(process.process.path->native(), digests)) {
        process.managed = true;
        process.package = answer->package;
    } else {
        process.managed = false;
    }
    return process;
}

}  // namespace agent_types::survey::process
