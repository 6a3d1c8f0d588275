/*
 * Builds the messages passed between the service loop and its workers and renders them, and the
 * survey item kinds, as text. Each factory sets a tag and fills only the fields that belong to it,
 * leaving the others at their defaults. The debug methods switch on the same tag to pick the
 * fields to print, and a worker signal that carries an inspection event nests that event's text
 * inside its own. A new tag therefore needs a factory and a case in the matching debug method.
 */
#include "agent_types/signals.hpp"

#include <array>

#include <fmt/format.h>

#include "support/error.hpp"

namespace agent_types::survey {

namespace {
// Indexed by the enum's numeric value, so the order must follow SurveyItemKind: FileRep is 11 and
// its name stands at index 11. With a name too few the array would still compile and end in an
// empty one.
constexpr std::array<std::string_view, 14> KIND_NAMES{
    "Process", "Module", "Driver", "Extension", "Application", "AutoStart", "Artifact",
    "Connection", "Event", "Account", "Memscan", "FileRep", "MemscanBinary", "Script"};
// Must keep the same order as KIND_NAMES. These spellings name upload parts, so changing one
// changes more than log output.
constexpr std::array<std::string_view, 14> KIND_LOWER{
    "process", "module", "driver", "extension", "application", "autostart", "artifact",
    "connection", "event", "account", "memscan", "filerep", "memscanbinary", "script"};
}  // namespace

// at() checks the index, so a value cast from outside 0 to 13 throws std::out_of_range instead of
// reading past the table.
std::string_view debug_text(SurveyItemKind kind) { return KIND_NAMES.at(static_cast<std::size_t>(kind)); }
std::string_view lower_name(SurveyItemKind kind) { return KIND_LOWER.at(static_cast<std::size_t>(kind)); }

}  // namespace agent_types::survey

namespace agent_types::signals {

// Uses both shared payload fields. The step name and the short-circuit reason live in the same
// text_, and the step number and the total in the same count_, so a reader must look at the tag
// before it interprets either.
InspectionEvent InspectionEvent::update_step(std::string name, std::uint64_t number) {
    InspectionEvent e(Tag::UpdateStep);
    e.text_ = std::move(name);
    e.count_ = number;
    return e;
}

InspectionEvent InspectionEvent::update_step_name(std::string name) {
    InspectionEvent e(Tag::UpdateStepName);
    e.text_ = std::move(name);
    return e;
}

InspectionEvent InspectionEvent::update_total_steps(std::uint64_t total) {
    InspectionEvent e(Tag::UpdateTotalSteps);
    e.count_ = total;
    return e;
}

InspectionEvent InspectionEvent::short_circuit(std::string reason) {
    InspectionEvent e(Tag::ShortCircuit);
    e.text_ = std::move(reason);
    return e;
}

// No message and an empty message stay distinct: they compare unequal, because the optional itself
// is stored.
InspectionEvent InspectionEvent::error(std::optional<std::string> message) {
    InspectionEvent e(Tag::Error);
    e.error_ = std::move(message);
    return e;
}


// Prints only the payload of the current tag; for example, update_total_steps(12) gives
// "UpdateTotalSteps(12)".
std::string InspectionEvent::debug() const {
    switch (tag_) {
        case Tag::UpdateStep:
            return fmt::format("UpdateStep(({}, {}))", support::debug_quote(text_), count_);
        case Tag::UpdateStepName:
            return fmt::format("UpdateStepName({})", support::debug_quote(text_));
        case Tag::UpdateTotalSteps:
            return fmt::format("UpdateTotalSteps({})", count_);
        case Tag::ShortCircuit:
            return fmt::format("ShortCircuit({})", support::debug_quote(text_));
        case Tag::ReadyToUpload:
            return "ReadyToUpload";
        case Tag::ReadyToUploadRTS:
            return "ReadyToUploadRTS";
        case Tag::Finished:
            return "Finished";
        case Tag::Error:
            return "Error(" + support::debug_optional(error_) + ")";
    }
    // Reached only when tag_ holds a value outside the enumerators, since each case above returns.
    // With no default label, compilers that check enum switches can report a tag that lacks a
    // case.
    return "Error(None)";
}

// Each of these enums has a single value, so the argument is not examined. Adding a second value
// means these functions have to start looking at it.
std::string debug_text(FileRetrievalEvent) { return "Complete"; }
std::string debug_text(ResponseEvent) { return "Finished"; }

// Replaces the finished() event that each signal starts with. Signals of other kinds keep that
// placeholder, so inspection_event() means something only after the tag has been checked.
WorkerSignal WorkerSignal::inspection(InspectionEvent event) {
    WorkerSignal s(Tag::InspectionSignal);
    s.inspection_ = std::move(event);
    return s;
}

WorkerSignal WorkerSignal::loaded_extensions(std::optional<std::string> definitions) {
    WorkerSignal s(Tag::LoadedExtensions);
    s.extensions_ = std::move(definitions);
    return s;
}

WorkerSignal WorkerSignal::file_retrieval(FileRetrievalEvent event) {
    WorkerSignal s(Tag::FileRetrievalSignal);
    s.file_retrieval_ = event;
    return s;
}

WorkerSignal WorkerSignal::response(ResponseEvent event) {
    WorkerSignal s(Tag::ResponseSignal);
    s.response_ = event;
    return s;
}

// Delegates to the payload's own text: a signal holding update_total_steps(12) gives
// "InspectionSignal(UpdateTotalSteps(12))". The Error signal carries no message and prints as a
// bare word, unlike the inspection event of the same name.
std::string WorkerSignal::debug() const {
    switch (tag_) {
        case Tag::InspectionSignal:
            return "InspectionSignal(" + inspection_.debug() + ")";
        case Tag::LoadedExtensions:
            return "LoadedExtensions(" + support::debug_optional(extensions_) + ")";
        case Tag::FileRetrievalSignal:
            return "FileRetrievalSignal(" + debug_text(file_retrieval_) + ")";
        case Tag::ResponseSignal:
            return "ResponseSignal(" + debug_text(response_) + ")";
        case Tag::Stop:
            return "Stop";
        case Tag::PerformUpload:
            return "PerformUpload";
        case Tag::Dummy:
            return "Dummy";
        case Tag::Error:
            return "Error";
    }
    return "Error";
}

}  // namespace agent_types::signals
