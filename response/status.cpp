/*
 * Registers script functions that overwrite the run's single threatStatus: four store a verdict
 * bound at compile time, and one builds its verdict from the caller's text. They share set_status,
 * which writes inside LockedRun::with.
 */
#include "response/status.hpp"

#include <string>

#include "agent_types/survey/enums.hpp"
#include "response/run.hpp"

namespace response {

namespace {

using agent_types::survey::ThreatStatus;

void set_status(LockedRun& run, ThreatStatus status) {
    run.with([&](ExtensionRun& r) { r.result.threatStatus = std::move(status); });
}

template <ThreatStatus (*make)()>
int fixed(Call&, LockedRun& run) {
    set_status(run, make());
    return 0;
}

int threat_level(Call& call, LockedRun& run) {
    // The argument is converted before the run is entered, so one that cannot become text leaves
    // the earlier status in place.
    set_status(run, ThreatStatus::custom(call.text(1)));
    return 0;
}

}  // namespace

void status_group(Registrar& r) {
    auto status = r.new_table();
    status.function<fixed<&ThreatStatus::good>>("good")
        .function<fixed<&ThreatStatus::low_risk>>("low_risk")
        .function<fixed<&ThreatStatus::suspicious>>("suspicious")
        .function<fixed<&ThreatStatus::bad>>("bad")
        .function<threat_level>("threat_level");
    r.store("status", status);
}

}  // namespace response
