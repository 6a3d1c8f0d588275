// PLACEHOLDER (helper S replaces this file wholly).
#include "agent/survey/save_to_db.hpp"

namespace agent::survey::save_to_db {

std::expected<SavedResults, support::BoxedError> save_results(SurveyContext context, bool) {
    return SavedResults{std::move(context.survey), {}};
}
void write_saved_rows(const agent_types::db::DbHandle&, const PendingRows&,
                      const std::set<agent_types::survey::SurveyItemKind>&) {}

}  // namespace agent::survey::save_to_db
