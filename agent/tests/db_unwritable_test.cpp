// A store that cannot be written (read-only file or directory, seen by an
// unprivileged user) and a store that runs out of room (a small file-size
// limit): reads go on, every write returns SQLite's error, nothing half
// written is left behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sched.h>
#include <grp.h>
#include <sqlite3.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_types/rts/memscan.hpp"
#include "agent_types/rts/process.hpp"
#include "agent_types/survey/temp_rows.hpp"
#include "db_test_util.hpp"
#include "support/testing/expected_matchers.hpp"

using support::testing::IsOk;
using support::testing::TempDir;
using namespace dbtest;
namespace client = agent_types::db::client;
namespace survey = agent_types::survey;
namespace rts = agent_types::rts;
using agent_types::db::DbHandle;
using agent_types::db::Statement;
using agent_types::db::StoreError;
using agent_types::db::StoreResult;
using agent_types::db::state::State;

namespace {

// Runs `body` in a forked child after `setup`; the child's complaints (one
// per line) come back through a pipe. An empty result means all went well.
std::string run_in_child(const std::function<std::string()>& setup, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out = setup();
        if (out.empty()) out = body();
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended with status " + std::to_string(status) + "\n";
    return out;
}

std::string as_nobody() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot drop to 65534\n";
    return "";
}

survey::process::SurveyProcess rts_record(const std::string& sha, std::size_t command_size = 20) {
    survey::process::SurveyProcess p;
    p.process.path = "/usr/bin/tool";
    p.process.pid = 77;
    p.process.commandLine = "tool " + std::string(command_size, 'x');
    p.hashes.sha256 = sha;
    p.realTime = true;
    return p;
}

survey::user::UserItem account(const std::string& name) {
    auto u = survey::user::UserItem::create();
    u.name = name;
    u.uid = "1000";
    u.accountId = "acc-" + name;
    u.comment = std::string(400, 'c');
    return u;
}

StoreResult<void> stream_accounts(const DbHandle& h, const std::string& prefix, int count) {
    return client::stream_in(h, survey::user::insert_temp_sql(), [&](Statement& st) -> StoreResult<void> {
        for (int i = 0; i < count; ++i) {
            if (auto r = survey::user::insert_temp_user(account(prefix + std::to_string(i)), st); !r) return r;
        }
        return {};
    });
}

// Collects complaints in the child.
struct Checks {
    std::string out;
    void fail(const std::string& what) { out += what + "\n"; }
    // A write that must fail with SQLite's error of the given primary code.
    // A write that must fail with SQLite's error: `code` is compared with the
    // extended result code when it has an extension, else with the primary.
    template <class T>
    void refused(const std::string& what, const StoreResult<T>& r, int code) {
        if (r) return fail(what + ": succeeded");
        const auto* e = r.error().sqlite();
        if (e == nullptr || e->kind() != agent_types::db::SqliteError::Kind::Sqlite)
            return fail(what + ": not SQLite's error: " + r.error().debug());
        int got = code > 0xff ? e->extended_code() : e->code();
        if (got != code) fail(what + ": " + e->debug() + ", expected code " + std::to_string(code));
        if (e->message().empty()) fail(what + ": no message");
    }
    template <class T>
    void ok(const std::string& what, const StoreResult<T>& r) {
        if (!r) fail(what + ": " + r.error().display());
    }
    void equal(const std::string& what, std::int64_t got, std::int64_t want) {
        if (got != want) fail(what + ": " + std::to_string(got) + " instead of " + std::to_string(want));
    }
};

std::int64_t count_rows(const DbHandle& h, const std::string& sql, Checks& c) {
    auto conn = client::get_connection(h);
    if (!conn) {
        c.fail("connection: " + conn.error().display());
        return -1;
    }
    auto n = (*conn)->query_int64(sql);
    if (!n) {
        c.fail(sql + ": " + n.error().display());
        return -1;
    }
    return *n;
}

std::string integrity(const std::filesystem::path& path) {
    Raw raw(path);
    return raw.one("PRAGMA integrity_check");
}

// A store holding one real-time row, State revision 5, two accounts in
// `user` and three in `user_temp` (the two and a new one), so a prune has
// rows to delete.
void fill(const std::filesystem::path& path) {
    auto db = open_ok(path);
    auto h = db.handle();
    ASSERT_THAT(client::create_temp_tables(h), IsOk());
    ASSERT_THAT(rts::process::insert(h, rts_record("kept")), IsOk());
    ASSERT_THAT(stream_accounts(h, "old", 2), IsOk());
    ASSERT_THAT(survey::user::merge_temp_users(h), IsOk());
    ASSERT_THAT(stream_accounts(h, "fresh", 1), IsOk());
    State s;
    s.schema_version = 8;
    s.config_file_revision = 5;
    ASSERT_THAT(client::save_state(h, s), IsOk());
}

struct Layout {
    const char* name;
    mode_t file_mode;
    mode_t dir_mode;
    int write_error;  // SQLite's extended result code for every write
};

}  // namespace

// Every read works and every write is refused with SQLite's error, whether
// the file itself is read-only or the directory refuses the journal.
TEST(DbReadOnly, ReadsWorkAndEveryWriteReturnsSqlitesError) {
    const Layout layouts[] = {
        {"file 0644 in a read-only directory", 0644, 0755, SQLITE_READONLY},
        {"file 0444 in a writable directory", 0444, 0777, SQLITE_READONLY},
        {"writable file, journal refused by the directory", 0666, 0755, SQLITE_READONLY_DIRECTORY},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TempDir top;
        ::chmod(top.path().c_str(), 0755);
        auto dir = top / "store";
        std::filesystem::create_directory(dir);
        auto path = dir / "data.db";
        fill(path);
        ::chmod(path.c_str(), layout.file_mode);
        ::chmod(dir.c_str(), layout.dir_mode);
        std::string before = support::testing::slurp(path);

        std::string complaints = run_in_child(as_nobody, [&] {
            Checks c;
            auto db = agent::db::open_database(options_for(path));
            if (!db) return "open: " + db.error().display() + "\n";
            auto h = db->handle();
            // Reads.
            auto state = client::load_state(h);
            if (!state || state->config_file_revision != 5u) c.fail("load_state");
            auto found = rts::process::exists(h, rts_record("kept"));
            if (!found || !*found) c.fail("exists did not find the stored row");
            survey::user::UserTempCursor users(h);
            int n = 0;
            while (users.next()) ++n;
            c.equal("accounts read", n, 3);
            if (users.error()) c.fail("cursor: " + users.error()->display());
            rts::memscan::RtsMemScanCursor findings(h);
            while (findings.next()) {
            }
            if (findings.error()) c.fail("rts cursor: " + findings.error()->display());
            // Writes.
            const int code = layout.write_error;
            State changed = *state;
            changed.config_file_revision = 6;
            c.refused("save_state", client::save_state(h, changed), code);
            c.refused("update_state", client::update_state(h, [](State& s) { s.last_rts_memscan_id = 9; }), code);
            c.refused("insert", rts::process::insert(h, rts_record("new")), code);
            c.refused("stream_in", stream_accounts(h, "new", 3), code);
            c.refused("prune_temp_users", survey::user::prune_temp_users(h), code);
            c.refused("merge_temp_users", survey::user::merge_temp_users(h), code);
            c.refused("drop_temp_tables", client::drop_temp_tables(h), code);
            c.refused("vacuum", client::vacuum(h), code);
            // Still readable after the refusals, nothing changed.
            c.equal("rts rows", count_rows(h, "select count(*) from rts_process", c), 1);
            c.equal("temp accounts", count_rows(h, "select count(*) from user_temp", c), 3);
            c.equal("accounts", count_rows(h, "select count(*) from user", c), 2);
            auto again = client::load_state(h);
            if (!again || *again != *state) c.fail("State changed or unreadable");
            return c.out;
        });
        EXPECT_EQ(complaints, "");
        ::chmod(dir.c_str(), 0755);
        EXPECT_EQ(support::testing::slurp(path), before) << "the file changed";
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-journal"));
    }
}

namespace {

// The writes of a store that has no room left, run in the child on the
// database at `path`; every write that needs room fails with `code`.
std::string writes_without_room(const std::filesystem::path& path, int code) {
    Checks c;
    auto db = agent::db::open_database(options_for(path));
    if (!db) return "open: " + db.error().display() + "\n";
    auto h = db->handle();
    c.refused("insert of a 256 KiB line", rts::process::insert(h, rts_record("huge", 256 * 1024)), code);
    c.ok("insert of a small line", rts::process::insert(h, rts_record("small")));
    c.refused("stream_in of 2000 accounts", stream_accounts(h, "big", 2000), code);
    c.ok("stream_in of 3 accounts", stream_accounts(h, "few", 3));
    auto temp_rows = count_rows(h, "select count(*) from user_temp", c);
    c.refused("merge_temp_users", survey::user::merge_temp_users(h), code);
    c.equal("user rows after the failed merge", count_rows(h, "select count(*) from user", c), 2);
    c.equal("user_temp rows after the failed merge", count_rows(h, "select count(*) from user_temp", c), temp_rows);
    // Reads and a State save still work.
    auto state = client::load_state(h);
    if (!state || state->config_file_revision != 5u) return c.out + "load_state after the failures\n";
    state->config_file_revision = 6;
    c.ok("save_state", client::save_state(h, *state));
    if (auto i = integrity(path); i != "ok") c.fail("integrity_check in the child: " + i);
    return c.out;
}

constexpr std::uint64_t ROOM = 48 * 1024;

}  // namespace

// With no room left (a file-size limit, or a full file system) every write
// that needs room fails with SQLite's error and leaves nothing of itself;
// what was committed before stays, the store stays intact, and small writes
// that fit still succeed.
TEST(DbDiskFull, FailedWritesLeaveNothingAndTheStoreIntact) {
    enum class Room { FileSizeLimit, FullFileSystem };
    for (Room room : {Room::FileSizeLimit, Room::FullFileSystem}) {
        SCOPED_TRACE(room == Room::FileSizeLimit ? "file-size limit" : "full file system");
        TempDir dir;
        auto path = dir / "data.db";
        fill(path);
        {
            auto db = open_ok(path);
            ASSERT_THAT(stream_accounts(db.handle(), "pre", 3000), IsOk());
        }
        const auto size = std::filesystem::file_size(path);
        std::string complaints;
        if (room == Room::FileSizeLimit) {
            complaints = run_in_child(
                [size] {
                    ::signal(SIGXFSZ, SIG_IGN);
                    rlimit lim{static_cast<rlim_t>(size + ROOM), static_cast<rlim_t>(size + ROOM)};
                    return ::setrlimit(RLIMIT_FSIZE, &lim) == 0 ? std::string() : std::string("setrlimit failed\n");
                },
                [&] { return writes_without_room(path, SQLITE_IOERR_WRITE); });
        } else {
            // A small tmpfs in a mount namespace of the child's own, holding
            // a copy of the file; the copy comes back when the child is done.
            auto mnt = dir / "mnt";
            std::filesystem::create_directory(mnt);
            complaints = run_in_child(
                [&] {
                    if (::unshare(CLONE_NEWNS) != 0) return std::string("SKIP: unshare: ") + std::strerror(errno) + "\n";
                    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0,
                                ("size=" + std::to_string(size + ROOM)).c_str()) != 0)
                        return std::string("SKIP: mount: ") + std::strerror(errno) + "\n";
                    std::error_code ec;
                    std::filesystem::copy_file(path, mnt / "data.db", ec);
                    return ec ? "copy: " + ec.message() + "\n" : std::string();
                },
                [&] {
                    std::string out = writes_without_room(mnt / "data.db", SQLITE_FULL);
                    std::error_code ec;
                    std::filesystem::copy_file(mnt / "data.db", path, std::filesystem::copy_options::overwrite_existing, ec);
                    if (ec) out += "copy back: " + ec.message() + "\n";
                    if (std::filesystem::exists(mnt / "data.db-journal")) out += "journal left behind\n";
                    return out;
                });
            if (complaints.rfind("SKIP: ", 0) == 0) {
                std::cout << "full file system case skipped: " << complaints;
                continue;
            }
        }
        EXPECT_EQ(complaints, "");

        EXPECT_EQ(integrity(path), "ok");
        Raw raw(path);
        EXPECT_EQ(raw.one("select count(*) from rts_process where sha256 = 'huge'"), "0");
        EXPECT_EQ(raw.one("select count(*) from rts_process where sha256 in ('kept', 'small')"), "2");
        EXPECT_EQ(raw.one("select count(*) from user_temp where name like 'big%'"), "0");
        EXPECT_EQ(raw.one("select count(*) from user_temp where name like 'few%'"), "3");
        EXPECT_EQ(raw.one("select count(*) from user_temp"), "3006");
        EXPECT_EQ(raw.one("select count(*) from user"), "2");
        EXPECT_EQ(raw.one("select json_extract(data, '$.configFileRevision') from state"), "6");
        // With room again, the merge that failed goes through.
        auto db = open_ok(path);
        EXPECT_THAT(survey::user::merge_temp_users(db.handle()), IsOk());
        EXPECT_EQ(raw.one("select count(*) from user"), "3008");
    }
}
