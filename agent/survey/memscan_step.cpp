/*
 * Scans the memory of the surveyed processes and stores what it finds as database rows, without
 * gathering the findings in the context. Each finding is sized, checked against bounds that span
 * the whole survey, then hashed, given its id, completed from its process and inserted. The
 * process list must be filled before the step runs, since it decides what is scanned.
 */
#include "agent/survey/memscan_step.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/survey/steps.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "multi_hasher/multi_hasher.hpp"
#include "support/base64.hpp"
#include "support/log.hpp"

namespace agent::survey {

namespace {

constexpr const char* kMemscanTarget = "agent::survey";

}  // namespace

std::uint64_t memscan_region_bytes(const SurveyMemScan& finding) {
    if (!finding.bytes) return 0;
    const std::string& text = *finding.bytes;
    // Four Base64 characters stand for three bytes, and each padding sign takes one off: eight
    // characters ending in "==" give 8 / 4 * 3 - 2 = 4 bytes.
    std::uint64_t size = text.size() / 4 * 3;
    // Tested before the single "=", which would match this ending too.
    if (text.ends_with("==")) return size - 2;
    if (text.ends_with('=')) return size - 1;
    return size;
}

std::vector<SurveyMemScan> build_memscan_items(std::vector<SurveyMemScan> findings) {
    for (auto& item : findings) {
        if (item.bytes) {
            if (auto image = support::base64_decode(*item.bytes)) item.hashes = multi_hasher::hash_reader(*image);
        }
        // Comes after the hashing because the id depends on the image's SHA-1.
        agent_types::survey::ids::compute_memscan_item_id(item);
    }
    return findings;
}

void complete_memscan_item(SurveyMemScan& item, const agent_types::survey::process::SurveyProcess& process) {
    item.owner = process.process.owner;
    item.started = process.process.started;
    item.eventTime = process.process.started;
    item.processSha1 = process.hashes.sha1;
    item.path = process.process.path;
    // Runs last, so the item it receives already holds the process's path and start.
    item = agent_types::survey::memscan::fill_process_fields(std::move(item));
}

void collect_memscans(SurveyContext& context, const MemscanBounds& bounds) {
    if (!context.db) return;
    namespace memscan = agent_types::survey::memscan;
    using agent_types::db::Statement;
    using agent_types::db::StoreResult;
    // Both totals live outside the process loop, so the bounds apply to the survey and not to each
    // process.
    std::uint64_t findings = 0;
    std::uint64_t bytes = 0;
    // Scanned and stored under the state lock, in one batch. A finding that
    // cannot be stored is logged and the others go on.
    auto stored = agent_types::db::client::stream_in(
        *context.db, memscan::insert_temp_sql(), [&](Statement& statement) -> StoreResult<void> {
            for (const auto& process : context.survey.processes) {
                const std::uint32_t pid = process.process.pid;
                auto scan = linux_survey::memscan::memscan_process(pid, false, context.root);
                if (!scan) {
                    support::log::debug("linux_survey", "Unable to memscan {}: {}", pid, scan.error().display());
                    continue;
                }
                // One finding at a time: each may carry megabytes of region.
                while (auto finding = linux_survey::memscan::scan_process_memory(*scan)) {
                    const std::uint64_t size = memscan_region_bytes(*finding);
                    // `bytes` never passes its bound, so the subtraction cannot wrap, while adding
                    // `size` to `bytes` could. With a bound of 100 and 90 used, a finding of 10 is
                    // kept and one of 11 ends the scan.
                    if (findings >= bounds.findings || size > bounds.bytes - bytes) {
                        support::log::warn(kMemscanTarget, "Memory scans stopped after {} findings and {} bytes",
                                           findings, bytes);
                        // Leaves both loops with success, because reaching a bound is not a
                        // storage error.
                        return {};
                    }
                    // Counted before the insert, so a finding that fails to store still uses up
                    // its share of the bounds.
                    ++findings;
                    bytes += size;
                    std::vector<SurveyMemScan> one;
                    one.push_back(std::move(*finding));
                    for (auto& item : build_memscan_items(std::move(one))) {
                        complete_memscan_item(item, process);
                        if (auto inserted = memscan::insert_temp_memscan(item, statement); !inserted) {
                            support::log::error(kMemscanTarget, "{}", inserted.error().display());
                        }
                    }
                }
            }
            return {};
        });
    // The step returns nothing, so a failed batch is logged and the survey goes on.
    if (!stored) support::log::error(kMemscanTarget, "{}", stored.error().display());
}

void collect_memscans(SurveyContext& context) { collect_memscans(context, MemscanBounds{}); }

}  // namespace agent::survey
