#pragma once
// The Memory Scans step's pieces: findings become items, items take their
// process's fields (also used for findings of the real-time memory watch),
// and the step with its bound across the whole survey.
#include <cstdint>
#include <vector>

#include "agent/survey/context.hpp"
#include "agent_types/survey/memscan.hpp"
#include "agent_types/survey/process.hpp"
#include "platforms/linux/memscan.hpp"

namespace agent::survey {

using agent_types::survey::memscan::SurveyMemScan;

// The findings of one process's scan, in order, as items: when a finding's
// region bytes (Base64) decode, their digests replace the item's; otherwise
// the digests stay as the scan gave them. Then the itemId (image SHA-1 and
// protection). Never fails.
std::vector<SurveyMemScan> build_memscan_items(std::vector<SurveyMemScan> findings);

// The region bytes a finding carries (the length its padded Base64 stands
// for, without decoding it); 0 without bytes.
std::uint64_t memscan_region_bytes(const SurveyMemScan& finding);

// Completes an item with the fields of the process it was found in: owner,
// started and eventTime (its start), processSha1, path, then processId and
// name.
void complete_memscan_item(SurveyMemScan& item, const agent_types::survey::process::SurveyProcess& process);

// How much one survey stores: a finding that would pass either bound is
// dropped, and no later process is scanned.
struct MemscanBounds {
    std::uint64_t findings = linux_survey::memscan::MEMSCAN_MAX_FINDINGS;
    std::uint64_t bytes = linux_survey::memscan::MEMSCAN_MAX_SCAN_BYTES;  // region bytes in all
};

// `collect_memscans` with explicit bounds.
void collect_memscans(SurveyContext& context, const MemscanBounds& bounds);

}  // namespace agent::survey
