// The Users step: the host's accounts go straight into the `user_temp` table.
#include <utility>

#include "agent/survey/steps.hpp"
#include "agent_types/db/client.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "platforms/linux/users.hpp"
#include "support/log.hpp"

namespace agent::survey {

void collect_users(SurveyContext& context) {
    if (!context.db) return;
    namespace user = agent_types::survey::user;
    using agent_types::db::Statement;
    using agent_types::db::StoreResult;
    // The accounts are read and stored under the state lock, in one batch:
    // the first insert that fails rolls every account of this survey back.
    auto stored = agent_types::db::client::stream_in(
        *context.db, user::insert_temp_sql(), [&](Statement& statement) -> StoreResult<void> {
            for (auto& account : linux_survey::users::collect_user_items(context.root)) {
                account.compute_ids();
                if (auto inserted = user::insert_temp_user(account, statement); !inserted) return inserted;
            }
            return {};
        });
    if (!stored) support::log::error("linux_survey", "{}", stored.error().display());
}

}  // namespace agent::survey
