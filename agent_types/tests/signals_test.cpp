// Worker signals' debug texts, item kind names and script candidates.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_types/signals.hpp"
#include "agent_types/survey/script_candidate.hpp"

using namespace agent_types::signals;
using agent_types::survey::SurveyItemKind;
namespace script = agent_types::survey::script;

TEST(WorkerSignals, DebugTexts) {
    struct Case {
        WorkerSignal signal;
        const char* text;
    };
    const Case cases[] = {
        {WorkerSignal::stop(), "Stop"},
        {WorkerSignal::perform_upload(), "PerformUpload"},
        {WorkerSignal::dummy(), "Dummy"},
        {WorkerSignal::error(), "Error"},
        {WorkerSignal::inspection(InspectionEvent::ready_to_upload()), "InspectionSignal(ReadyToUpload)"},
        {WorkerSignal::inspection(InspectionEvent::ready_to_upload_rts()), "InspectionSignal(ReadyToUploadRTS)"},
        {WorkerSignal::inspection(InspectionEvent::finished()), "InspectionSignal(Finished)"},
        {WorkerSignal::inspection(InspectionEvent::error(std::nullopt)), "InspectionSignal(Error(None))"},
        {WorkerSignal::inspection(InspectionEvent::error("disk \"full\"")),
         "InspectionSignal(Error(Some(\"disk \\\"full\\\"\")))"},
        {WorkerSignal::inspection(InspectionEvent::update_step("Processes", 2)),
         "InspectionSignal(UpdateStep((\"Processes\", 2)))"},
        {WorkerSignal::inspection(InspectionEvent::update_step_name("a\\b\n\r\t\x1b")),
         "InspectionSignal(UpdateStepName(\"a\\\\b\\n\\r\\t\\u{1b}\"))"},
        {WorkerSignal::inspection(InspectionEvent::update_total_steps(12)), "InspectionSignal(UpdateTotalSteps(12))"},
        {WorkerSignal::inspection(InspectionEvent::short_circuit("No extensions")),
         "InspectionSignal(ShortCircuit(\"No extensions\"))"},
        {WorkerSignal::loaded_extensions(std::nullopt), "LoadedExtensions(None)"},
        {WorkerSignal::loaded_extensions("[{\"id\":1}]"), "LoadedExtensions(Some(\"[{\\\"id\\\":1}]\"))"},
        {WorkerSignal::file_retrieval(FileRetrievalEvent::Complete), "FileRetrievalSignal(Complete)"},
        {WorkerSignal::response(ResponseEvent::Finished), "ResponseSignal(Finished)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.signal.debug(), c.text);
    // The tag numbers are pinned as well as the texts, so inserting or reordering enumerators
    // before these two fails here.
    EXPECT_EQ(static_cast<std::uint32_t>(WorkerSignal::Tag::Error), 7u);
    EXPECT_EQ(static_cast<std::uint32_t>(InspectionEvent::Tag::ShortCircuit), 3u);
}

// A signal must own its text, so that a copy can be moved to another thread while the first value
// stays usable.
TEST(WorkerSignals, CopiesAreIndependentValuesAcrossThreads) {
    auto original = WorkerSignal::inspection(InspectionEvent::update_step("Modules", 5));
    WorkerSignal copy = original;
    std::string seen;
    // The thread's lambda owns the copy but writes to seen by reference. The join below has to
    // come before seen is read, both to keep it alive and to avoid a data race.
    std::thread t([moved = std::move(copy), &seen] { seen = moved.debug(); });
    t.join();
    EXPECT_EQ(seen, original.debug());
    EXPECT_EQ(original.inspection_event().text(), "Modules");
    EXPECT_EQ(original.inspection_event().count(), 5u);
    EXPECT_EQ(original, WorkerSignal::inspection(InspectionEvent::update_step("Modules", 5)));
    // Equality covers the count too: the two events differ only in 5 against 6.
    EXPECT_NE(original, WorkerSignal::inspection(InspectionEvent::update_step("Modules", 6)));
}

// debug_text keeps the capitals of the enumerator, while lower_name turns the whole name into
// lower case without adding a separator, as in autostart.
TEST(SurveyItemKinds, NamesAndOrder) {
    EXPECT_EQ(agent_types::survey::debug_text(SurveyItemKind::FileRep), "FileRep");
    EXPECT_EQ(agent_types::survey::lower_name(SurveyItemKind::FileRep), "filerep");
    EXPECT_EQ(agent_types::survey::debug_text(SurveyItemKind::MemscanBinary), "MemscanBinary");
    EXPECT_EQ(agent_types::survey::lower_name(SurveyItemKind::AutoStart), "autostart");
    EXPECT_EQ(static_cast<int>(SurveyItemKind::FileRep), 11);
    EXPECT_EQ(static_cast<int>(SurveyItemKind::Script), 13);
    const char* lower[] = {"process", "module", "driver", "extension", "application", "autostart", "artifact",
                           "connection", "event", "account", "memscan", "filerep", "memscanbinary", "script"};
    // The array index is cast to the kind, so the order of the names fixes the numeric values 0 to
    // 13 as well. A new kind in the middle would shift every later one.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(agent_types::survey::lower_name(static_cast<SurveyItemKind>(i)), lower[i]);
}

// The three builders share one signature, so a single loop can run them through the same checks
// with only the label changing.
TEST(ScriptCandidates, OneCandidatePerDistinctTextWithLabelAndTime) {
    auto when = support::UtcTime::from_unix(1641232510);
    struct Builder {
        std::optional<script::ScriptCandidate> (*build)(script::CandidateTexts&, const std::optional<support::UtcTime>&);
        const char* label;
    };
    for (const Builder& b : {Builder{script::from_autostart_parameter, "AutoStart Parameter"},
                             Builder{script::from_process_argument, "Process Argument"},
                             Builder{script::from_artifact_parameter, "Artifact Parameter"}}) {
        SCOPED_TRACE(b.label);
        // The repeated /tmp/a.sh stands for one distinct text, so two paths are expected below.
        script::CandidateTexts texts({"/tmp/a.sh", "/tmp/b.py", "/tmp/a.sh"});
        std::set<std::string> paths;
        // Must be read before the first build, as it is the lower bound for each candidate's
        // created time.
        auto before = support::UtcTime::now();
        // Each call takes a text out of texts and returns nothing once none is left, which ends
        // the loop.
        while (auto c = b.build(texts, when)) {
            paths.insert(c->path->string());
            EXPECT_EQ(c->source, b.label);
            EXPECT_EQ(c->time, when);
            EXPECT_GE(c->created, before);
            // A new candidate has only a path: its content is absent and it is not yet marked as a
            // script.
            EXPECT_FALSE(c->content.has_value());
            EXPECT_FALSE(c->is_script);
        }
        // Comparing sets leaves the order in which the texts come out open.
        EXPECT_EQ(paths, (std::set<std::string>{"/tmp/a.sh", "/tmp/b.py"}));
        EXPECT_FALSE(b.build(texts, when).has_value());
        script::CandidateTexts one({"x"});
        // An absent time stays absent and is not replaced by the current one; created is the field
        // that records when the candidate was made.
        EXPECT_FALSE(b.build(one, std::nullopt)->time.has_value());
    }
}
