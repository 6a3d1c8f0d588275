#pragma once
// The scan thread's work once the service loop has approved the upload: save,
// upload, record what the server got, fold the temp tables in, and the
// closing signals. `scan::thread_main` is the only entry point the dispatcher
// uses; this piece is apart so that tests can hand it a survey of their own.
#include <optional>
#include <string>

#include "agent/flow/nodes.hpp"
#include "agent/jobs/execute.hpp"
#include "agent/jobs/upload.hpp"
#include "agent/survey/context.hpp"

namespace agent::jobs::scan {

// What the scan's job gives the upload.
struct UploadJob {
    std::optional<std::string> authenticator;
    std::optional<std::string> scan_id;
    bool differential = true;
    SharedApiPtr api;
    LookAhead look_ahead;
};

// Takes the finished survey (its `db` is the scan's database: without one
// nothing is saved or uploaded and the scan fails). The closing signals
// (`Error` when the upload failed, then `Finished`) go to `link`; none without
// one.
void upload_and_record(survey::SurveyContext context, const UploadJob& job, const std::optional<flow::NodeLink>& link);

}  // namespace agent::jobs::scan
