/*
 * Keeps one process-wide log of file calls and a table of failures to inject, both guarded by one
 * mutex. An FsTrace holds no data of its own: its constructor sets g_armed and clears the shared
 * state, and its destructor disarms and clears again. The fs_trace_detail functions report whether
 * a trace is live, append a call and look up an injected errno. The query methods work on a copy
 * of the log, so the lock is not held while they resolve paths.
 */
#include "support/testing/fs_trace.hpp"

#include <atomic>
#include <cassert>
#include <map>
#include <mutex>

namespace support::testing {

namespace {

struct State {
    std::mutex mutex;
    std::vector<FsCall> calls;
    std::map<FsFailure, int> failures;
};

State& state() {
    static State* s = new State;  // never destroyed: calls may come during exit
    return *s;
}

std::atomic<bool> g_armed{false};

std::string resolved(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    // weakly_canonical also accepts a path whose last parts do not exist, such as a file since
    // renamed away; on an error the path is used as given.
    return ec ? p.native() : c.native();
}

}  // namespace

namespace fs_trace_detail {

bool armed() { return g_armed.load(std::memory_order_acquire); }

void record(FsCall call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.push_back(std::move(call));
}

int failure(FsFailure call) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.failures.find(call);
    // 0 means that no failure is set for this call.
    return it == s.failures.end() ? 0 : it->second;
}

}  // namespace fs_trace_detail

FsTrace::FsTrace() {
    [[maybe_unused]] bool was = g_armed.exchange(true);
    assert(!was && "one FsTrace at a time");
    // record() does not check g_armed, so a late call from another thread may have left an entry
    // after the previous trace cleared the log.
    clear();
}

FsTrace::~FsTrace() {
    g_armed.store(false);
    clear();
}

void FsTrace::clear() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    // Clearing in mid-test also cancels the failures set with fail().
    s.failures.clear();
}

std::vector<FsCall> FsTrace::calls() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

void FsTrace::fail(FsFailure call, int error) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.failures[call] = error;
}

std::vector<std::string> FsTrace::steps(const std::filesystem::path& dir,
                                        const std::vector<std::string>& masked) const {
    const std::string base = resolved(dir);
    auto inside = [&](const std::string& p) {
        // The '/' test keeps siblings out: with base /tmp/a, /tmp/a/x is inside but /tmp/ab is
        // not.
        return p == base || (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/');
    };
    auto name = [&](const std::string& p) {
        if (p == base) return std::string(".");
        std::string rel = inside(p) ? p.substr(base.size() + 1) : p;
        // The first matching prefix wins, and replacing the rest of the name makes random
        // temporary names comparable.
        for (const auto& prefix : masked)
            if (rel.starts_with(prefix)) return prefix + "*";
        return rel;
    };
    std::vector<std::string> out;
    for (const FsCall& c : calls()) {
        // One end inside is enough, so a rename into or out of the directory is listed, with its
        // outer end as a full path.
        if (c.kind == FsCall::Kind::Open || c.kind == FsCall::Kind::Stat || !(inside(c.path) || inside(c.target))) {
            continue;
        }
        std::string line;
        switch (c.kind) {
            case FsCall::Kind::Fsync: line = "fsync " + name(c.path); break;
            case FsCall::Kind::Fdatasync: line = "fdatasync " + name(c.path); break;
            case FsCall::Kind::Rename: line = "rename " + name(c.path) + " -> " + name(c.target); break;
            case FsCall::Kind::Link: line = "link " + name(c.path) + " -> " + name(c.target); break;
            case FsCall::Kind::Open:
            case FsCall::Kind::Stat: break;
        }
        if (c.result != 0) line += " (failed)";
        out.push_back(std::move(line));
    }
    return out;
}

namespace {

std::size_t count_calls(const std::vector<FsCall>& calls, FsCall::Kind kind, const std::string& path) {
    std::size_t n = 0;
    for (const FsCall& c : calls)
        if (c.kind == kind && c.path == path) ++n;
    return n;
}

}  // namespace

// The calls are taken before the path is resolved: resolving it stats it.
std::size_t FsTrace::opens_of(const std::filesystem::path& path) const {
    const auto made = calls();
    return count_calls(made, FsCall::Kind::Open, resolved(path));
}

std::size_t FsTrace::stats_of(const std::filesystem::path& path) const {
    const auto made = calls();
    return count_calls(made, FsCall::Kind::Stat, resolved(path));
}

}  // namespace support::testing
