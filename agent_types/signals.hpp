#pragma once
// The messages between the service loop and its workers, and the survey item
// kinds that name upload parts. All are plain values: copyable and movable
// to other threads. `debug()` gives the texts that log lines show, e.g.
// InspectionSignal(UpdateStep(("Processes", 2))) or LoadedExtensions(None).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent_types::survey {

enum class SurveyItemKind : std::uint8_t {
    Process = 0,
    Module = 1,
    Driver = 2,
    Extension = 3,
    Application = 4,
    AutoStart = 5,
    Artifact = 6,
    Connection = 7,
    Event = 8,
    Account = 9,
    Memscan = 10,
    FileRep = 11,
    MemscanBinary = 12,
    Script = 13,
};

// "FileRep"
std::string_view debug_text(SurveyItemKind kind);
// "filerep": the name of upload parts.
std::string_view lower_name(SurveyItemKind kind);

}  // namespace agent_types::survey

namespace agent_types::signals {

class InspectionEvent {
public:
    enum class Tag : std::uint32_t {
        UpdateStep = 0,
        UpdateStepName = 1,
        UpdateTotalSteps = 2,
        ShortCircuit = 3,
        ReadyToUpload = 4,
        ReadyToUploadRTS = 5,
        Finished = 6,
        Error = 7,
    };

    // The step's name and number.
    static InspectionEvent update_step(std::string name, std::uint64_t number);
    static InspectionEvent update_step_name(std::string name);
    static InspectionEvent update_total_steps(std::uint64_t total);
    static InspectionEvent short_circuit(std::string reason);
    static InspectionEvent ready_to_upload() { return InspectionEvent(Tag::ReadyToUpload); }
    static InspectionEvent ready_to_upload_rts() { return InspectionEvent(Tag::ReadyToUploadRTS); }
    static InspectionEvent finished() { return InspectionEvent(Tag::Finished); }
    static InspectionEvent error(std::optional<std::string> message);

    Tag tag() const { return tag_; }
    // UpdateStep's name, UpdateStepName's and ShortCircuit's text.
    const std::string& text() const { return text_; }
    // UpdateStep's number, UpdateTotalSteps' total.
    std::uint64_t count() const { return count_; }
    // Error's message.
    const std::optional<std::string>& error_message() const { return error_; }

    std::string debug() const;
    friend bool operator==(const InspectionEvent&, const InspectionEvent&) = default;

private:
    explicit InspectionEvent(Tag tag) : tag_(tag) {}
    Tag tag_;
    std::string text_;
    std::uint64_t count_ = 0;
    std::optional<std::string> error_;
};

enum class FileRetrievalEvent : std::uint8_t { Complete };
enum class ResponseEvent : std::uint8_t { Finished };

std::string debug_text(FileRetrievalEvent e);  // "Complete"
std::string debug_text(ResponseEvent e);       // "Finished"

class WorkerSignal {
public:
    enum class Tag : std::uint32_t {
        InspectionSignal = 0,
        LoadedExtensions = 1,
        FileRetrievalSignal = 2,
        ResponseSignal = 3,
        Stop = 4,
        PerformUpload = 5,
        Dummy = 6,
        Error = 7,
    };

    static WorkerSignal inspection(InspectionEvent event);
    // The extension definitions received from the server, as JSON text.
    static WorkerSignal loaded_extensions(std::optional<std::string> definitions);
    static WorkerSignal file_retrieval(FileRetrievalEvent event);
    static WorkerSignal response(ResponseEvent event);
    static WorkerSignal stop() { return WorkerSignal(Tag::Stop); }
    static WorkerSignal perform_upload() { return WorkerSignal(Tag::PerformUpload); }
    static WorkerSignal dummy() { return WorkerSignal(Tag::Dummy); }
    static WorkerSignal error() { return WorkerSignal(Tag::Error); }

    Tag tag() const { return tag_; }
    // Valid for InspectionSignal.
    const InspectionEvent& inspection_event() const { return inspection_; }
    // Valid for LoadedExtensions.
    const std::optional<std::string>& extensions() const { return extensions_; }
    FileRetrievalEvent file_retrieval_event() const { return file_retrieval_; }
    ResponseEvent response_event() const { return response_; }

    std::string debug() const;
    friend bool operator==(const WorkerSignal&, const WorkerSignal&) = default;

private:
    explicit WorkerSignal(Tag tag) : tag_(tag) {}
    Tag tag_;
    InspectionEvent inspection_ = InspectionEvent::finished();
    std::optional<std::string> extensions_;
    FileRetrievalEvent file_retrieval_ = FileRetrievalEvent::Complete;
    ResponseEvent response_ = ResponseEvent::Finished;
};

}  // namespace agent_types::signals
