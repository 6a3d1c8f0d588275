// The Users step: the fixture host's accounts streamed into the private
// store's `user_temp` table, all or none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/survey/steps.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"
#include "support/testing/test_support.hpp"

namespace agent::survey {
namespace {

using support::log::Level;
using support::testing::CaptureLog;
using support::testing::IsOk;
using support::testing::TempDir;
using ::testing::ElementsAre;

// A store with its temp tables ready and a fixture host with four accounts. The step under test
// writes through `handle`, while `raw` opens the same store by its path, so the checks do not
// depend on the step's own handle.
class AccountStep : public dbtest::StoreFixture {
protected:
    void SetUp() override {
        ASSERT_THAT(agent_types::db::client::create_temp_tables(handle), IsOk());
        // Daemon's shell, /usr/sbin/nologin, is missing from etc/shells below, so of these four
        // accounts only root, alice and bob may be stored.
        host.write("etc/passwd",
                   "root:x:0:0:root:/root:/bin/bash\n"
                   "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
                   "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                   "bob:x:1001:1001::/home/bob:/bin/sh\n");
        host.write("etc/shells", "/bin/sh\n/bin/bash\n");
        host.write("etc/group", "sudo:x:27:alice\n");
        host.write("etc/sudoers", "root ALL=(ALL:ALL) ALL\n%sudo ALL=(ALL) ALL\n");
    }

    SurveyContext context_with(std::optional<agent_types::db::DbHandle> db) {
        return SurveyContext(config::AgentConfig{}, std::move(db), std::nullopt,
                             support::HostRoot{.prefix = host.path()});
    }

    TempDir host;
    dbtest::Raw raw{path};
};

TEST_F(AccountStep, EveryAccountWithALoginShellIsStoredWithItsIdentifier) {
    auto context = context_with(handle);
    CaptureLog log;

    collect_users(context);

    // Rowid order shows that rows go in as passwd lists them. The identifier is only checked to be
    // non-empty.
    EXPECT_THAT(raw.rows("select name, uid, length(accountid) > 0 from user_temp order by rowid"),
                ElementsAre("root|0|1", "alice|1000|1", "bob|1001|1"));
    EXPECT_THAT(raw.rows("select json_extract(data, '$.name') from user_temp order by rowid"),
                ElementsAre("root", "alice", "bob"));
    EXPECT_TRUE(log.contains(Level::Info, "Enumerating users accounts..."));
    // try_lock succeeds only if the step has released the state lock. The test then holds it and
    // has to give it back.
    EXPECT_TRUE(handle.lock->try_lock());
    handle.lock->unlock();
}

TEST_F(AccountStep, TheFirstFailedInsertAbandonsEveryAccount) {
    // Root is stored before alice, so its row is already in when the trigger fires; the count of 0
    // below shows that it is taken back too.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_alice BEFORE INSERT ON user_temp WHEN NEW.name = 'alice' "
                       "BEGIN SELECT RAISE(ABORT, 'alice refused'); END"),
              "");
    auto context = context_with(handle);
    CaptureLog log;

    collect_users(context);

    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
    std::vector<std::string> errors;
    for (const auto& r : log.records()) {
        if (r.level == Level::Error) errors.push_back(r.target + ": " + r.message);
    }
    // Exact match: one error for the whole step, carrying the trigger's own message.
    EXPECT_THAT(errors, ElementsAre("linux_survey: alice refused"));
    // The state lock is free again for the rest of the survey.
    EXPECT_TRUE(handle.lock->try_lock());
    handle.lock->unlock();
}

TEST_F(AccountStep, WithoutADatabaseNothingIsReadOrStored) {
    auto context = context_with(std::nullopt);
    CaptureLog log;

    collect_users(context);

    // Not even the "Enumerating users accounts..." line is logged, so the step returns before its
    // first message.
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(raw.one("select count(*) from user_temp"), "0");
}

}  // namespace
}  // namespace agent::survey
