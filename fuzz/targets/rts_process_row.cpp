// A stored real-time process row as the incremental scan reads it: only a
// JSON object with a path reads, it carries the row's id, and its line
// reads back to the same process.
#include <cstdlib>
#include <string>

#include "agent/jobs/incremental_scan.hpp"
#include "agent_types/survey/readers.hpp"
#include "fuzz/fuzz_target.hpp"

ZORV_FUZZ_TARGET(rts_process_row)(const std::uint8_t* data, std::size_t size) {
    const std::string_view row = zorv::fuzz::as_text(data, size);
    const std::int64_t id = static_cast<std::int64_t>(size) - 7;
    auto process = agent::jobs::incremental_scan::read_process_row(id, row);
    if (!process) return 0;
    if (process->id != id || !process->process.path) std::abort();
    if (row.find('{') == std::string_view::npos) std::abort();
    auto line = process->write_json();
    if (!line) return 0;
    auto again = agent_types::survey::process::read_process_text(*line);
    if (!again) std::abort();
    again->id = id;
    if (!(*again == *process)) std::abort();
    return 0;
}
