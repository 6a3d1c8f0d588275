#pragma once
// The record of one extension run and the small services the API functions
// use on it.
//
// `ExtensionRun` is built by `agent::extensions::prepare_extension` and owned
// by the thread that runs it. Once the script starts, the run lives inside an
// `ExtensionRunHandle`: a shared run behind one `std::mutex`, cloned into
// every run-bound API function (as the `RunRef` of its `LockedRun`). Each
// access locks for that access only; no Lua call is made while it is held.
//
//   ExtensionRunHandle handle(std::move(run));
//   handle.with([&](ExtensionRun& r) { append_output(r, "line"); });
//   register_runtime(state, handle);   // API functions get `LockedRun&`
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent_types/extensions/addition.hpp"
#include "response/lua_state.hpp"
#include "support/channel.hpp"
#include "support/error.hpp"

namespace response {

using agent_types::extensions::addition::ExtensionResult;
using agent_types::extensions::addition::SurveyAddition;

// Where a run stands. The run keeps its own copy.
struct ExtensionContext {
    std::optional<std::string> api_url;
    std::optional<std::string> authenticator;
    std::optional<std::string> proxy;
    std::optional<std::string> scan_id;  // the survey's scan id; absent for response jobs
};

// What an extension thread sends to the survey driver: the finished run's
// result, or a text the script sent with `zorv.message`.
struct ExtensionMessage {
    struct Result {
        ExtensionResult result;
    };
    struct Message {
        std::string text;
    };
    std::variant<Result, Message> value;
};

// The most bytes of entry text a run's output keeps; the entry that would
// pass it is replaced by `OUTPUT_TRUNCATED` and later lines are not kept.
inline constexpr std::size_t OUTPUT_LIMIT = std::size_t{64} * 1024 * 1024;
inline constexpr std::string_view OUTPUT_TRUNCATED = "output truncated: limit of 67108864 bytes reached";

// The most bytes a run's survey additions may count (see `addition_bytes`);
// the addition that would pass it is refused with `ADDITIONS_LIMIT_REACHED`.
inline constexpr std::size_t ADDITIONS_LIMIT = std::size_t{64} * 1024 * 1024;
inline constexpr std::string_view ADDITIONS_LIMIT_REACHED = "survey additions limit of 67108864 bytes reached";

struct ExtensionRun {
    ExtensionContext context;
    std::optional<std::string> id;
    ExtensionResult result;
    std::optional<std::string> body;  // the script, UTF-8
    std::optional<nlohmann::json> globals;
    std::optional<nlohmann::json> args;
    std::optional<support::Sender<ExtensionMessage>> message_sender;
    // Bytes of entry text kept in `result.output`, and whether the limit was reached.
    std::size_t output_bytes = 0;
    bool output_truncated = false;
    // What the kept survey additions count toward `ADDITIONS_LIMIT`.
    std::size_t additions_bytes = 0;
};

// The run behind its lock, shared by every clone of a handle.
class LockedRun {
public:
    explicit LockedRun(ExtensionRun run) : run_(std::move(run)) {}
    LockedRun(const LockedRun&) = delete;
    LockedRun& operator=(const LockedRun&) = delete;

    // Calls `f(run)` with the lock held. `f` must not call Lua.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(run_);
    }

private:
    std::mutex mutex_;
    ExtensionRun run_;
};

// A shared, reference-counted handle on one run; copies are clones.
class ExtensionRunHandle {
public:
    explicit ExtensionRunHandle(ExtensionRun run) : shared_(std::make_shared<LockedRun>(std::move(run))) {}

    template <class F>
    decltype(auto) with(F&& f) const {
        return shared_->with(std::forward<F>(f));
    }
    // What the run-bound API functions hold.
    RunRef run_ref() const { return RunRef(shared_); }

private:
    std::shared_ptr<LockedRun> shared_;
};

// Appends {now, text} to the run's output while the kept texts total at most
// `OUTPUT_LIMIT` bytes; the entry that would pass it becomes one truncation
// entry, and later texts are dropped. The caller holds the lock.
void append_output(ExtensionRun& run, std::string text);

// Appends the text a failed run ends with, always last and after a truncation
// entry: cut at a character boundary to `OUTPUT_LIMIT` bytes and not counted
// toward the limit. The caller holds the lock.
void append_final_entry(ExtensionRun& run, std::string text);

// The bytes of every text an addition's record holds.
std::size_t addition_text_bytes(const SurveyAddition& addition);
// What one survey addition counts toward `ADDITIONS_LIMIT`: 256 bytes for the
// record plus the bytes of its texts.
inline std::size_t addition_bytes(const SurveyAddition& addition) { return 256 + addition_text_bytes(addition); }

// Appends `addition` to the run's additions unless that would take them past
// `ADDITIONS_LIMIT`; false (nothing appended) then. The caller holds the lock.
[[nodiscard]] bool append_addition(ExtensionRun& run, SurveyAddition addition);

// `value[key]` in place when `value` is an object holding `key`; null
// otherwise. Valid while `value` is neither changed nor destroyed.
const nlohmann::json* find_value(const std::optional<nlohmann::json>& value, std::string_view key);

// A copy of `value[key]` when `value` is an object holding `key`; JSON null otherwise.
nlohmann::json lookup_value(const std::optional<nlohmann::json>& value, std::string_view key);

// The host of the context's API URL; "" when absent or not a URL with a host.
std::string api_host_name(const ExtensionRun& run);

// First absent gives second and the reverse; both present give null filled
// with the members of first, then of second (second wins), when objects.
std::optional<nlohmann::json> merge_values(const std::optional<nlohmann::json>& first,
                                           const std::optional<nlohmann::json>& second);

// Registers the API for the run behind `handle`: its run-bound functions
// hold clones of it.
[[nodiscard]] std::expected<void, support::BoxedError> register_runtime(LuaState& state,
                                                                       const ExtensionRunHandle& handle);

}  // namespace response
