// PLACEHOLDER (helper U replaces this file wholly).
#include "agent/jobs/upload.hpp"

namespace agent::jobs {

PartStream parts_of(agent_types::survey::results::SurveyResults& results) {
    return {[&results] { return results.next_part(); }, [&results] { return results.error(); }};
}
PartStream parts_of(agent_types::survey::results::IncrementalScanResults& results) {
    return {[&results] { return results.next_part(); }, [&results] { return results.error(); }};
}
ImageQueries temp_image_queries() { return {}; }
UploadOutcome upload_survey_results(UploadRequest) { return {}; }
bool is_required_part(std::string_view file_name) {
    return file_name.starts_with("process-") || file_name.starts_with("account-");
}

}  // namespace agent::jobs
