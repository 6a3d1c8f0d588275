#pragma once
// The program's start: which role this process plays, decided from the
// command line and from what lies beside the executable, in a fixed order.
#include <expected>
#include <string_view>

#include "support/error.hpp"

namespace agent {

// Runs the start-up sequence. Each role either ends the process itself, or
// returns: normally for exit status 0, with a failure for status 1 (the entry
// prints "Error: " and the failure's debug form). The service role never
// returns while the service runs.
[[nodiscard]] std::expected<void, support::BoxedError> main();

// The entry's report of a failure: "Error: <debug form>\n" on standard error,
// after standard output is flushed.
void print_failure(const support::BoxedError& failure);

// Opens /dev/null on each of descriptors 0-2 that is closed (0 for reading,
// 1 and 2 for writing), so the files the agent opens later never take those
// numbers and receive its messages.
void open_missing_standard_descriptors();

// Ends the process with `status` without running static destructors, after
// flushing standard output.
[[noreturn]] void end_process(int status);

}  // namespace agent
