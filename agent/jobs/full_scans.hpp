#pragma once
// How many full-scan threads this process runs: the incremental scan leaves
// the temp tables alone while one runs, since they hold that survey's rows.
#include <cstddef>

namespace agent::jobs {

// The number of full-scan threads between their start and their end.
std::size_t running_full_scans();

// Counts one full-scan thread for as long as it lives.
class FullScanRunning {
public:
    FullScanRunning();
    ~FullScanRunning();
    FullScanRunning(const FullScanRunning&) = delete;
    FullScanRunning& operator=(const FullScanRunning&) = delete;
};

}  // namespace agent::jobs
