/*
 * Turns the first argument of each script call into text and routes it to standard output, the
 * run's collected output or the log. Functions that change the run get it as a second parameter
 * and reach it through `with`. The summary is set on the run's result, apart from the collected
 * output.
 */
#include "response/log.hpp"

#include <cstdio>
#include <string>

#include "response/run.hpp"
#include "support/log.hpp"

namespace response {

namespace {

using support::log::Level;

void write_line(const std::string& text) {
    std::fflush(stdout);
    support::write_stdout_line(text);
}

void append(LockedRun& run, std::string text) {
    run.with([&](ExtensionRun& r) { append_output(r, std::move(text)); });
}

int out(Call& call, LockedRun& run) {
    std::string text = call.text(1);
    // Must come before the append, which moves `text` away.
    write_line(text);
    append(run, std::move(text));
    return 0;
}

int print(Call& call) {
    write_line(call.text(1));
    return 0;
}

// Appended and logged only while `level` is on for the target.
template <Level level>
int gated(Call& call, LockedRun& run) {
    // Converted before the level check, so the argument is read even when the level is off.
    std::string text = call.text(1);
    if (!support::log::enabled(level, LOG_TARGET)) return 0;
    // Info gets no prefix: "x" is appended as "x" by `log`, but as "[DEBUG]: x" by `debug`.
    constexpr std::string_view prefix = level == Level::Debug ? "[DEBUG]: " : level == Level::Trace ? "[VERBOSE]: " : "";
    append(run, std::string(prefix) + text);
    // Passed as an argument, so braces in a script's text are not read as format fields.
    support::log::log(level, LOG_TARGET, "{}", text);
    return 0;
}

// Always appended; logged while `level` is on.
template <Level level>
int ungated(Call& call, LockedRun& run) {
    std::string text = call.text(1);
    constexpr std::string_view prefix = level == Level::Warn ? "[WARNING]: " : "[ERROR]: ";
    append(run, std::string(prefix) + text);
    support::log::log(level, LOG_TARGET, "{}", text);
    return 0;
}

int summary(Call& call, LockedRun& run) {
    auto text = call.optional_text(1);
    // Without a text the earlier summary stays; otherwise the last call wins.
    if (!text) return 0;
    run.with([&](ExtensionRun& r) { r.result.executionSummary = std::move(*text); });
    return 0;
}

}  // namespace

void output_group(Registrar& r) {
    r.zorv()
        .function<out>("out")
        .function<print>("print")
        .function<gated<Level::Info>>("log")
        .function<gated<Level::Debug>>("debug")
        .function<gated<Level::Trace>>("verbose")
        .function<ungated<Level::Warn>>("warn")
        .function<ungated<Level::Error>>("error")
        .function<summary>("summary");
}

}  // namespace response
