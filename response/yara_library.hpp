#pragma once
// libyara behind a small interface. Only yara_library.cpp includes the
// library's headers (their macros, ERROR_SUCCESS among them, break other
// headers), and it includes them last.
//
// - The library's process-wide set-up is counted: every compile takes one
//   count and compiled rules keep it until they are destroyed. The counts
//   change under one process-wide mutex that guards nothing else.
// - Rule texts are untrusted: a compile failure, a refused include or a zero
//   byte comes back as the error text, never raised or logged.
// - Includes go through our own callback: absolute names as written,
//   relative ones against the including file's directory (else the working
//   directory), read with the host-file reader (regular files only, at most
//   64 MiB, no zero byte).
// - File scans hand the library an open descriptor; files whose size reads 0
//   (procfs) are read to end of file (at most 64 MiB) and scanned from
//   memory. The library swaps the process's SIGBUS and SIGSEGV handlers
//   around a descriptor scan, so those scans run one at a time.
// - Process scans read memory through `ProcessMemory` (yara_process_memory.hpp)
//   in blocks of at most PROCESS_BLOCK_SIZE, never opening a mapped file by
//   its maps path; the deadline and the stop are checked before each block.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/host.hpp"

namespace response::yara {

class ProcessMemory;

// The most a rule text pulled in by an include, or a file whose size reads 0,
// may hold.
inline constexpr std::uint64_t YARA_READ_LIMIT = std::uint64_t{64} << 20;

// The text of one of the library's result codes ("Unknown Yara error" for
// codes without a text of their own).
std::string_view result_text(int code);

// Counts of the library's set-up held right now (compiled rules and calls in
// progress), for tests.
std::size_t library_holds();

// Rules the library compiled; destroying them gives back their count of the
// library's set-up.
class CompiledRules {
public:
    struct Impl;
    explicit CompiledRules(std::unique_ptr<Impl> impl);
    CompiledRules(const CompiledRules&) = delete;
    CompiledRules& operator=(const CompiledRules&) = delete;
    ~CompiledRules();

    // Bytes the compiled rules hold (the sizes of their arena's buffers).
    std::size_t arena_bytes() const noexcept;
    // Whether an include was asked for while compiling.
    bool used_include() const noexcept;

    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

enum class Includes { Allowed, Refused };

// Compiles `source` as one string source without namespace or file name.
// Fails with the compile error text (one "Compile error ..." or "Compile
// warning ..." line per compiler message, each ended by "\n"), or with
// "Compile error at line N: zero byte in rule text\n" when `source` holds a
// zero byte (N its line), or with a result-code text when the library cannot
// be set up.
[[nodiscard]] std::expected<std::unique_ptr<CompiledRules>, std::string> compile_rules(
    std::string_view source, Includes includes = Includes::Allowed);

// Identifiers of the matching rules, in the order the library reports them.
using MatchList = std::vector<std::string>;

struct ScanError {
    std::string text;
    // The run was stopped: the scan gave up (its text is empty); the caller
    // raises the run's stop error.
    bool stopped = false;
};

// Whether the run asked to stop; polled while waiting and between blocks.
using StopRequested = std::function<bool()>;

// Scans the file at `path` (used as written).
[[nodiscard]] std::expected<MatchList, ScanError> scan_file(const CompiledRules& rules, const std::string& path,
                                                           std::chrono::milliseconds timeout,
                                                           const StopRequested& stop);

// Scans the memory of process `pid` as `root` shows it.
[[nodiscard]] std::expected<MatchList, ScanError> scan_process(const CompiledRules& rules,
                                                              const support::HostRoot& root, std::int32_t pid,
                                                              std::chrono::milliseconds timeout,
                                                              const StopRequested& stop);

// Scans `memory` (attached already) block by block.
[[nodiscard]] std::expected<MatchList, ScanError> scan_memory(const CompiledRules& rules, ProcessMemory& memory,
                                                             std::chrono::milliseconds timeout,
                                                             const StopRequested& stop);

}  // namespace response::yara
