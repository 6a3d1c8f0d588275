#pragma once
// The most an inline job holds in memory at once: the file a file-retrieval
// job uploads, and the compressed log archive of a fetch-logs job. Both are
// held whole, and on a 32-bit host a few hundred MiB is already a lot.
#include <cstdint>
#include <optional>

namespace agent::jobs {

inline constexpr std::uint64_t DEFAULT_JOB_BYTES_CAP = 256ull << 20;

// The cap in force: DEFAULT_JOB_BYTES_CAP unless a test set another.
std::uint64_t job_bytes_cap();

// Test seam: makes `job_bytes_cap` answer `cap` (nothing: the default again).
void override_job_bytes_cap(std::optional<std::uint64_t> cap);

}  // namespace agent::jobs
