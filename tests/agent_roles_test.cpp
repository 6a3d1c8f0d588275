// The built agent end to end: which role a start plays, from its user, its
// arguments and the files beside it, and what that role leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/db/database.hpp"
#include "agent_types/db/client.hpp"
#include "tests/e2e_scene.hpp"

namespace {

using namespace e2e;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------------------
// The role table and its edge cases, and the hostile files beside the copy.

struct RoleCase {
    // Shown by SCOPED_TRACE with each failure of the row, so it has to tell the row apart from the
    // others in the table.
    std::string name;
    // A row for an unprivileged start has to say so; one that leaves this out runs as root.
    bool root = true;
    // May hold placeholders such as {refused} or {dir}. The test loop hands them to the run
    // unexpanded.
    std::vector<std::string> args;
    // Called on a fresh Scene before the agent starts; an empty function is skipped. It returns
    // void so that ASSERT_* can be used inside, and a fatal failure there keeps the agent from
    // being started for the row.
    std::function<void(Scene&)> arrange = {};
    rig::Input input = rig::Input::DevNull;
    std::string input_text;
    // Also switches on the comparison of the installed binary with the copy, whose result the
    // row's after hook reads from Outcome::extra.
    bool close_output = false;
    // A service run: killed once this text is logged (the service never ends).
    std::optional<std::string> stop_at_log;
    // Ignored when stop_at_log is set: such a run is killed, so the loop asks whether it was
    // stopped and leaves the exit status alone.
    std::optional<int> status;  // absent: not examined (the role ends on its own terms)
    // Optional so that a row can demand that nothing at all was printed, which a plain empty
    // string could not tell from "not examined".
    std::optional<std::string> out_exact;
    // Substrings looked for in standard output (out_) and standard error (err_). Each is checked
    // by itself, so the order of the texts in the output is not tested.
    std::vector<std::string> out_has, out_lacks, err_has, err_lacks;
    // Runs last, while the Scene and its folder still exist. The checks before it do not end the
    // row on failure, so it must not assume that they passed.
    std::function<void(Scene&, const Outcome&)> after = {};
};

// A configuration file that must stop a root start and stay as it was.
RoleCase refused_config(const std::string& name, std::vector<std::string> args,
                        const std::function<void(Scene&)>& lay_out, const std::string& err_text) {
    // root and input keep their defaults, so the row is a root start with /dev/null as input. The
    // initializers must stay in the order in which RoleCase declares its members.
    return RoleCase{
        .name = name,
        .args = std::move(args),
        .arrange =
            [lay_out](Scene& s) {
                // A fatal assertion in lay_out leaves only that inner function; the line after it
                // still runs, and the loop in EachStartPlaysItsRole then skips the start.
                lay_out(s);
                // The after hook looks up both paths in o.files, so both have to be requested
                // here, before the start.
                s.capture = {INSTALLED_DIR, UNIT_PATH};
            },
        .status = 1,
        .out_lacks = {"Installing agent...", "> "},
        .err_has = {err_text, "Error: "},
        .after =
            [](Scene& s, const Outcome& o) {
                EXPECT_FALSE(o.files.at(INSTALLED_DIR)) << "installed";
                EXPECT_FALSE(o.files.at(UNIT_PATH)) << "unit written";
                // A start that goes on leaves data.db and zorv-agent.pid, as the service tests
                // below show. Their absence here places the refusal before either is created.
                EXPECT_FALSE(fs::exists(s.path("data.db")));
                EXPECT_FALSE(fs::exists(s.path("zorv-agent.pid")));
                EXPECT_FALSE(fs::exists(s.path("config.json.bak")));
                // No command reached the fake host, so the refusal also came before the first
                // systemctl call.
                EXPECT_THAT(s.host.commands(), ::testing::IsEmpty());
            },
    };
}

// The array is never closed, so parsing fails on the syntax and not on a value. The --uninstall
// row compares the file with this same text, so the two literals must change together.
void lay_not_toml(Scene& s) { s.folder.write("config.toml", "api-url = [this is not toml\n"); }

// Builds the whole table anew on each call. The rows do not depend on each other or on their
// order, because the test gives each one its own Scene; a new row only has to set what differs
// from a root start with /dev/null as input and no arguments.
std::vector<RoleCase> role_cases() {
    std::vector<RoleCase> cases;
    // Not root.
    cases.push_back({.name = "not root, no configuration: the administrator message, status 0 after Enter",
                     .root = false,
                     .input = rig::Input::Text,
                     .input_text = "\n",
                     .status = 0,
                     .out_exact = ADMIN_MESSAGE,
                     .after = [](Scene& s, const Outcome& o) { EXPECT_EQ(o.run.err, ""); (void)s; }});
    // The input stays at its default, /dev/null, where a read returns zero bytes at once. The wait
    // for Enter has to end on that as it does on a line, or the run would loop or hang until its
    // timeout.
    cases.push_back({.name = "not root, standard input /dev/null: end of input is the line",
                     .root = false,
                     .status = 0,
                     .out_exact = ADMIN_MESSAGE});
    // Reading a closed descriptor fails with EBADF instead of returning zero bytes, so this takes
    // another path than /dev/null but must give the same text and status.
    cases.push_back({.name = "not root, standard input closed: read as end of input",
                     .root = false,
                     .input = rig::Input::Closed,
                     .status = 0,
                     .out_exact = ADMIN_MESSAGE});
    // The empty output together with status 70 shows that the agent id is settled before the
    // privilege check: without it, not even the administrator message appears.
    cases.push_back({.name = "not root without an identity file: stops before the administrator message",
                     .root = false,
                     .arrange = [](Scene& s) { s.identity = false; },
                     .status = 70,
                     .out_exact = "",
                     .err_has = {"Could not get or set the agent id"}});
    // A service has nobody to read the message or press Enter, so lack of privileges ends it with
    // an error and status 1.
    cases.push_back({.name = "not root --service: NotAdmin",
                     .root = false,
                     .args = {"--service"},
                     .status = 1,
                     .out_lacks = {"administrator privileges"},
                     .err_has = {"Error: NotAdmin"}});
    // Differs from the next row only in the missing --url. A configuration alone means a normal
    // agent run, which fails with NotAdmin and does not wait for Enter.
    cases.push_back({.name = "not root with a configuration and no --url: NotAdmin",
                     .root = false,
                     .arrange = [](Scene& s) { s.folder.write("config.toml", config_toml("http://127.0.0.1:1")); },
                     .status = 1,
                     .out_lacks = {"administrator privileges"},
                     .err_has = {"Error: NotAdmin"}});
    // The same configuration as in the row before, but --url on the command line turns the outcome
    // from NotAdmin back into the message with status 0.
    cases.push_back({.name = "not root with a configuration and --url: the administrator message",
                     .root = false,
                     .args = {"--url", "{refused}"},
                     .arrange = [](Scene& s) { s.folder.write("config.toml", config_toml("http://127.0.0.1:1")); },
                     .status = 0,
                     .out_exact = ADMIN_MESSAGE});
    // No status is asked for: the row only fixes that the privilege check did not come first.
    cases.push_back({.name = "not root --repl: the Lua role comes before the administrator check",
                     .root = false,
                     .args = {"--repl"},
                     .out_lacks = {"administrator privileges"}});
    // Without root the installation itself may still fail, so the row names no status. It only
    // proves that the installation was begun, and --no-verify lets it begin although nobody
    // answers at the address.
    cases.push_back({.name = "not root --ignore-admin without configuration: straight to installation",
                     .root = false,
                     .args = {"--ignore-admin", "--url", "{refused}", "--no-verify"},
                     .out_has = {"Installing agent..."},
                     .out_lacks = {"administrator privileges"}});

    // Root: configuration files that stop the start.
    cases.push_back(refused_config("config.toml not TOML, no arguments", {}, lay_not_toml,
                                   "Could not parse configuration file "));
    cases.push_back(refused_config("config.toml not TOML, --service", {"--service"}, lay_not_toml,
                                   "Could not parse configuration file "));
    // Valid TOML this time, with a string where a number belongs. It has to be refused with the
    // same message as a syntax error instead of falling back to a default interval.
    cases.push_back(refused_config(
        "config.toml with a wrong value type", {},
        [](Scene& s) { s.folder.write("config.toml", "interval = \"often\"\n"); },
        "Could not parse configuration file "));
    // A plain open of a FIFO for reading blocks until a writer appears, and none does here. The
    // agent has to refuse the file without waiting; otherwise the run ends in its timeout and
    // fails there.
    cases.push_back(refused_config(
        "config.toml a FIFO", {}, [](Scene& s) { ASSERT_EQ(::mkfifo(s.path("config.toml").c_str(), 0644), 0); },
        "configuration file "));
    cases.push_back(refused_config(
        "config.toml a directory", {"--service"},
        [](Scene& s) { fs::create_directories(s.path("config.toml")); }, "configuration file "));
    // 2 << 20 is 2,097,152, so with the leading "# " and the newline the file has 2,097,155 bytes.
    // It is one long comment and thus valid TOML, which leaves the size as the only ground for
    // refusal.
    cases.push_back(refused_config(
        "config.toml of 2 MiB", {},
        [](Scene& s) { s.folder.write("config.toml", "# " + std::string(2 << 20, 'x') + "\n"); },
        "File too large"));
    // The same broken file that stops other root starts must not block an uninstall. The debug
    // form ConfigFileParseError comes with the fatal exit, so its absence shows that the error was
    // only reported.
    cases.push_back({.name = "config.toml not TOML, --uninstall: the display text, then the uninstaller runs",
                     .args = {"--uninstall"},
                     .arrange = lay_not_toml,
                     .err_has = {"Could not parse configuration file "},
                     .err_lacks = {"ConfigFileParseError"},
                     .after = [](Scene& s, const Outcome&) {
                         EXPECT_THAT(s.logs(), HasSubstr("Uninstalling agent..."));
                         EXPECT_EQ(slurp(s.path("config.toml")), "api-url = [this is not toml\n");
                     }});
    // A path given by --config is binding: the usable config.toml beside the copy must not be
    // taken in its place.
    cases.push_back({.name = "--config naming a missing file: status 1, even beside a config.toml",
                     .args = {"--config", "{dir}/missing.toml"},
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
                             // Stands for the leftover that a start cleans up. Finding it still
                             // there afterwards shows that the refusal came before the cleanup.
                             s.folder.write("agent.outgoing.exe", "old");
                         },
                     .status = 1,
                     .err_has = {"Error: "},
                     .after = [](Scene& s, const Outcome&) {
                         EXPECT_TRUE(fs::exists(s.path("agent.outgoing.exe")));
                         EXPECT_FALSE(fs::exists(s.path("zorv-agent.pid")));
                     }});
    cases.push_back({.name = "--config naming a FIFO: status 1 at once",
                     .args = {"--config", "{dir}/pipe.toml"},
                     .arrange =
                         [](Scene& s) {
                             ASSERT_EQ(::mkfifo(s.path("pipe.toml").c_str(), 0644), 0);
                             s.folder.write("agent.outgoing.exe", "old");
                         },
                     .status = 1,
                     .err_has = {"Error: "},
                     .after = [](Scene& s, const Outcome& o) {
                         EXPECT_TRUE(fs::exists(s.path("agent.outgoing.exe")));
                         // An agent waiting for a writer on the FIFO would not end by itself, so a
                         // short run is the proof that it was refused without such a wait.
                         EXPECT_LT(o.run.seconds, 10);
                     }});

    // Root: files beside the copy that the start cleans up or leaves.
    cases.push_back({.name = "agent.outgoing.exe a directory: message, the start goes on",
                     .args = {"--uninstall"},
                     .arrange = [](Scene& s) { fs::create_directories(s.path("agent.outgoing.exe/inner")); },
                     .out_has = {"Could not remove old binary: Is a directory (os error 21)\n"},
                     .after = [](Scene& s, const Outcome&) {
                         // Removing a directory as if it were a file fails with EISDIR, which is
                         // the error 21 in the expected message. This log line proves that the
                         // start got past that failure and reached its real work.
                         EXPECT_THAT(s.logs(), HasSubstr("Uninstalling agent..."));
                     }});
    cases.push_back({.name = "agent.outgoing.exe a link: the link goes, its target stays",
                     .args = {"--uninstall"},
                     .arrange =
                         [](Scene& s) {
                             const auto sentinel = s.folder.write("sentinel", "keep me");
                             // Removal has to act on the link itself. An agent that resolved the
                             // path first would delete the sentinel, which stands for a file
                             // elsewhere on the host.
                             fs::create_symlink(sentinel, s.path("agent.outgoing.exe"));
                         },
                     .out_lacks = {"Could not remove old binary"},
                     .after = [](Scene& s, const Outcome&) {
                         // symlink_status looks at the link and does not follow it, so a link left
                         // behind would be noticed even if its target were gone.
                         EXPECT_FALSE(fs::exists(fs::symlink_status(s.path("agent.outgoing.exe"))));
                         EXPECT_EQ(slurp(s.path("sentinel")), "keep me");
                     }});
    // Unlike a broken config.toml, a broken config.json does not stop a root start: the failed
    // migration is reported and the start goes on as if there were no configuration, here to an
    // installation.
    cases.push_back({.name = "config.json not JSON: migration message, file stays, installation follows",
                     .args = {"--url", "{refused}", "--no-verify"},
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.json", "{not json");
                             s.capture = {std::string(INSTALLED_DIR) + "/config.toml"};
                         },
                     .status = 0,
                     .out_has = {"Could not migrate configuration file ", "Installing agent..."},
                     .after = [](Scene& s, const Outcome& o) {
                         EXPECT_THAT(o.run.out, HasSubstr("Could not migrate configuration file " +
                                                          s.path("config.json").native() + ": "));
                         EXPECT_EQ(slurp(s.path("config.json")), "{not json");
                         // A failed migration must not leave a half-made config.toml beside the
                         // copy, since the next start would take it for the real configuration.
                         EXPECT_FALSE(fs::exists(s.path("config.toml")));
                         EXPECT_TRUE(o.files.at(std::string(INSTALLED_DIR) + "/config.toml"));
                     }});
    // An existing config.toml wins. Migrating anyway would replace its address with the one from
    // the older file; the two differ here so that a mix-up would matter.
    cases.push_back({.name = "config.toml and config.json: no migration, config.json left alone",
                     .args = {"--uninstall"},
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
                             s.folder.write("config.json", R"({"apiUrl": "https://other"})");
                         },
                     .out_lacks = {"migrat"},
                     .after = [](Scene& s, const Outcome&) {
                         EXPECT_EQ(slurp(s.path("config.json")), R"({"apiUrl": "https://other"})");
                         EXPECT_FALSE(fs::exists(s.path("config.json.bak")));
                     }});

    // Root: installation and the roles that never install.
    cases.push_back({.name = "unattended install with standard output and error closed",
                     .args = {"--url", "{refused}", "--no-verify"},
                     .arrange = [](Scene& s) { s.capture = {std::string(INSTALLED_DIR) + "/config.toml"}; },
                     .close_output = true,
                     .status = 0,
                     .after = [](Scene& s, const Outcome& o) {
                         const auto config = o.files.at(std::string(INSTALLED_DIR) + "/config.toml");
                         // Fatal, because the next check dereferences the captured text, which is
                         // empty if the file was not installed.
                         ASSERT_TRUE(config);
                         EXPECT_THAT(*config, HasSubstr("api-url = \"" + s.refused_url() + "\""));
                         // The answer of the check that the test loop runs inside the namespace
                         // when the output is closed: the installed agent.exe has the same bytes
                         // as the copy.
                         EXPECT_EQ(o.extra, "same");
                         // ElementsAre fixes the full list and its order. systemd has to reload
                         // before it knows the new unit file, and only then can the unit be
                         // enabled and started.
                         EXPECT_THAT(systemctl_calls(s.host), ::testing::ElementsAre("systemctl daemon-reload",
                                                                               "systemctl enable ZORVAgent",
                                                                               "systemctl start ZORVAgent"));
                     }});
    cases.push_back({.name = "--uninstall without configuration uninstalls and never installs",
                     .args = {"--uninstall"},
                     .arrange = [](Scene& s) { s.capture = {INSTALLED_DIR}; },
                     .status = 0,
                     .out_lacks = {"Installing agent..."},
                     .after = [](Scene& s, const Outcome& o) {
                         EXPECT_FALSE(o.files.at(INSTALLED_DIR));
                         EXPECT_THAT(s.logs(), HasSubstr("Uninstalling agent..."));
                     }});
    // The archive goes beside the copy, not into the test's working directory.
    cases.push_back({.name = "survey without configuration does not install",
                     .args = {"survey", "--output-file", "{dir}/HostSurvey.tar"},
                     .arrange = [](Scene& s) { s.capture = {INSTALLED_DIR}; },
                     .out_lacks = {"Installing agent..."},
                     .after = [](Scene& s, const Outcome& o) {
                         EXPECT_FALSE(o.files.at(INSTALLED_DIR));
                         // A survey is a single job and not a running agent, so it must not leave
                         // a pid file either.
                         EXPECT_FALSE(fs::exists(s.path("zorv-agent.pid")));
                     }});

    // Root: service starts (killed once "Agent has started" is logged).
    cases.push_back({.name = "--service --no-install without configuration writes the pid file",
                     .args = {"--service", "--no-install"},
                     .stop_at_log = "Agent has started",
                     .after = [](Scene& s, const Outcome& o) {
                         // The whole content is compared, so the file holds the decimal process id
                         // and nothing else, not even a newline.
                         EXPECT_EQ(slurp(s.path("zorv-agent.pid")), std::to_string(o.run.pid));
                     }});
    // --url is what makes the difference: the rows below start from the same configuration without
    // it and do get a pid file.
    cases.push_back({.name = "a configuration and --url: no pid file",
                     .args = {"--url", "{refused}"},
                     .arrange = [](Scene& s) { s.folder.write("config.toml", config_toml("http://127.0.0.1:1")); },
                     .stop_at_log = "Agent has started",
                     .after = [](Scene& s, const Outcome&) { EXPECT_FALSE(fs::exists(s.path("zorv-agent.pid"))); }});
    // Opening the path for writing would follow the link and overwrite the sentinel. The old entry
    // has to be replaced by a new regular file instead.
    cases.push_back({.name = "zorv-agent.pid a link to a sentinel: replaced, sentinel intact",
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
                             const auto sentinel = s.folder.write("sentinel", "keep me");
                             fs::create_symlink(sentinel, s.path("zorv-agent.pid"));
                         },
                     .stop_at_log = "Agent has started",
                     .after = [](Scene& s, const Outcome& o) {
                         // symlink_status is needed here: a check that follows links would also
                         // accept a link that points to a regular file.
                         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(s.path("zorv-agent.pid"))));
                         EXPECT_EQ(slurp(s.path("zorv-agent.pid")), std::to_string(o.run.pid));
                         EXPECT_EQ(slurp(s.path("sentinel")), "keep me");
                     }});
    // Opening a FIFO for writing blocks until a reader appears, so writing to the existing entry
    // would hang the start before its loop.
    cases.push_back({.name = "zorv-agent.pid a FIFO: replaced by a regular file",
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
                             ASSERT_EQ(::mkfifo(s.path("zorv-agent.pid").c_str(), 0644), 0);
                         },
                     .stop_at_log = "Agent has started",
                     .after = [](Scene& s, const Outcome& o) {
                         EXPECT_FALSE(is_named_pipe(s.path("zorv-agent.pid")));
                         EXPECT_EQ(slurp(s.path("zorv-agent.pid")), std::to_string(o.run.pid));
                     }});
    // A directory with content can neither be unlinked like a file nor be replaced by a rename, so
    // no pid file is possible here. The agent must log that and run without one, leaving the
    // content alone.
    cases.push_back({.name = "zorv-agent.pid a non-empty directory: logged, the loop starts",
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
                             s.folder.write("zorv-agent.pid/inner", "x");
                         },
                     .stop_at_log = "Agent has started",
                     .after = [](Scene& s, const Outcome&) {
                         EXPECT_THAT(s.logs(), HasSubstr("Cannot create pid file: "));
                         EXPECT_EQ(slurp(s.path("zorv-agent.pid/inner")), "x");
                     }});
    // The run is stopped at the database message and not at "Agent has started", because the
    // database is opened after that line. Stopping earlier could kill the agent before it touches
    // the file.
    cases.push_back({.name = "data.db a text file: logged, the loop runs without it, file unchanged",
                     .arrange =
                         [](Scene& s) {
                             s.folder.write("config.toml", config_toml("http://127.0.0.1:1"));
                             s.folder.write("data.db", "not a database\n");
                         },
                     .stop_at_log = "Cannot use database ",
                     .after = [](Scene& s, const Outcome&) {
                         EXPECT_THAT(s.logs(), HasSubstr("Agent has started"));
                         EXPECT_EQ(slurp(s.path("data.db")), "not a database\n");
                     }});

    // The one case that pays the real re-install wait.
    cases.push_back({.name = "an installed agent: uninstalled, 10 s wait, installed again",
                     .args = {"--url", "{refused}", "--no-verify"},
                     .arrange =
                         [](Scene& s) {
                             // The unit and the old binary have absolute paths, so they are laid
                             // out by a function that runs inside the namespace and not on the
                             // real host.
                             s.inside.push_back([] {
                                 write_file(UNIT_PATH, unit_with("/opt/quelnor/agent/agent.exe --service"));
                                 write_file("/opt/quelnor/agent/agent.exe", "old agent", 0755);
                             });
                             s.capture = {std::string(INSTALLED_DIR) + "/config.toml", UNIT_PATH};
                         },
                     .status = 0,
                     .after = [](Scene& s, const Outcome& o) {
                         // A lower bound on the whole run: anything shorter means that the wait
                         // between uninstalling and installing was skipped.
                         EXPECT_GE(o.run.seconds, 10.0);
                         EXPECT_TRUE(o.files.at(std::string(INSTALLED_DIR) + "/config.toml"));
                         EXPECT_TRUE(o.files.at(UNIT_PATH));
                         const auto calls = s.host.commands();
                         const auto stop = std::find(calls.begin(), calls.end(), "systemctl stop ZORVAgent");
                         const auto enable = std::find(calls.begin(), calls.end(), "systemctl enable ZORVAgent");
                         // Both searches must have hit, as an end iterator would make the order
                         // check below meaningless.
                         ASSERT_NE(stop, calls.end()) << ::testing::PrintToString(calls);
                         ASSERT_NE(enable, calls.end()) << ::testing::PrintToString(calls);
                         // The old service has to be stopped before the new one is enabled. In the
                         // other order, the uninstall would take down what was just installed.
                         EXPECT_LT(stop, enable);
                     }});
    return cases;
}

// Plays each row in a Scene of its own: arrange, start, the checks that the row's fields ask for,
// then its after hook. The non-fatal checks let one run report everything that is wrong with a
// row.
TEST(AgentRoles, EachStartPlaysItsRole) {
    for (const auto& c : role_cases()) {
        SCOPED_TRACE(c.name);
        Scene scene;
        if (c.arrange) c.arrange(scene);
        // An ASSERT_* inside arrange returns only from that function, so the loop has to ask for
        // the failure itself. Starting on a half-arranged scene would only add misleading
        // failures.
        if (::testing::Test::HasFatalFailure()) continue;
        rig::AgentRun run{.args = c.args, .as_root = c.root, .input = c.input, .input_text = c.input_text,
                          .close_output = c.close_output};
        if (c.stop_at_log) {
            run.stop_at_log = c.stop_at_log;
            run.timeout = std::chrono::seconds(30);
        }
        // The unattended install's copy is compared inside the namespace.
        std::function<std::string()> check;
        // With its output closed the agent cannot report anything, so the row judges the
        // installation by its result. In the other rows check stays empty.
        if (c.close_output) {
            check = [&] {
                return slurp(std::string(INSTALLED_DIR) + "/agent.exe") == slurp(scene.folder.exe()) ? "same"
                                                                                                     : "differs";
            };
        }
        const auto o = start(scene, run, check);
        // Leaves the whole test and not just this row: if the namespaces are missing for one
        // start, they are missing for the rest too.
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_FALSE(o->run.timed_out) << "out: " << o->run.out << "\nerr: " << o->run.err;
        if (c.stop_at_log) {
            // The agent was killed at the awaited line. If that line never came, the status and
            // the error text in this message are the best hint why.
            EXPECT_TRUE(o->run.stopped) << "status " << o->run.status << "\nerr: " << o->run.err;
        } else if (c.status) {
            EXPECT_EQ(o->run.status, *c.status) << "out: " << o->run.out << "\nerr: " << o->run.err;
        }
        if (c.out_exact) {
            EXPECT_EQ(o->run.out, *c.out_exact);
        }
        for (auto& t : c.out_has) EXPECT_THAT(o->run.out, HasSubstr(t));
        for (auto& t : c.out_lacks) EXPECT_THAT(o->run.out, Not(HasSubstr(t)));
        for (auto& t : c.err_has) EXPECT_THAT(o->run.err, HasSubstr(t));
        for (auto& t : c.err_lacks) EXPECT_THAT(o->run.err, Not(HasSubstr(t)));
        if (c.after) c.after(scene, *o);
    }
}

// A config.toml that is not TOML, root start without arguments: its display
// text, then the debug form, the file as it was, nothing installed.
TEST(AgentRoles, ABrokenConfigurationStopsARootStartWithBothTexts) {
    Scene scene;
    lay_not_toml(scene);
    // Read back from disk, so that the comparison at the end does not depend on how the helper
    // wrote the file.
    const std::string before = slurp(scene.path("config.toml"));
    const auto o = start(scene, {});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    const std::string path = scene.path("config.toml").native();
    EXPECT_EQ(o->run.status, 1);
    const auto display = o->run.err.find("Could not parse configuration file " + path + ": ");
    const auto debug = o->run.err.find("Error: ConfigFileParseError { source: ");
    ASSERT_NE(display, std::string::npos) << o->run.err;
    ASSERT_NE(debug, std::string::npos) << o->run.err;
    // The readable text has to come before the debug form; finding both somewhere in the output
    // would not show that.
    EXPECT_LT(display, debug);
    // Searches only from the debug form onwards, because the display text names the same path and
    // would satisfy the check by itself.
    EXPECT_THAT(o->run.err.substr(debug), HasSubstr("path: \"" + path + "\" }"));
    EXPECT_EQ(slurp(scene.path("config.toml")), before);
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(scene.folder.dir())) beside.push_back(e.path().filename());
    // A directory iterator gives no fixed order, while ElementsAre compares by position.
    std::sort(beside.begin(), beside.end());
    // The complete content of the folder: a pid file, a database or a logs directory left by the
    // refused start would fail here.
    EXPECT_THAT(beside, ::testing::ElementsAre("agent.exe", "config.toml"));
}

// ---------------------------------------------------------------------------
// Unattended installation against the loopback server.

TEST(AgentInstall, UnattendedUrlProbesStatusOnceAndInstallsTheAddress) {
    Scene scene;
    // The probe is answered with 401 and the installation is still expected to succeed, so a reply
    // with that status does not count against the address.
    scene.serve(json::array({{{"method", "GET"}, {"path", "/api/status"}, {"status", 401}, {"body", "{}"}}}));
    scene.capture = {std::string(INSTALLED_DIR) + "/config.toml"};
    const auto o = start(scene, {.args = {"--url", "{url}", "--auth", "A"}});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    const auto requests = scene.server->requests();
    // Exactly one request, neither a retry nor a registration. Fatal because the lines below index
    // the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], "/api/status");
    EXPECT_THAT(own_headers(requests[0]), ::testing::ElementsAre("version: 2.2.1"));
    const auto config = o->files.at(std::string(INSTALLED_DIR) + "/config.toml");
    ASSERT_TRUE(config);
    // The {url} placeholder has to arrive in the installed file as the server's real address.
    EXPECT_THAT(*config, HasSubstr("api-url = \"" + scene.url() + "\""));
    EXPECT_THAT(*config, HasSubstr("authenticator = \"A\""));
}

TEST(AgentInstall, NoVerifySendsNoRequest) {
    Scene scene;
    // The server listens with an empty script, so a probe sent in spite of --no-verify would still
    // be recorded. With nobody listening, that mistake would go unseen.
    scene.serve(json::array());
    scene.capture = {std::string(INSTALLED_DIR) + "/config.toml"};
    const auto o = start(scene, {.args = {"--url", "{url}", "--auth", "A", "--no-verify"}});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 0) << o->run.err;
    EXPECT_THAT(request_lines(*scene.server), ::testing::IsEmpty());
    const auto config = o->files.at(std::string(INSTALLED_DIR) + "/config.toml");
    ASSERT_TRUE(config);
    EXPECT_THAT(*config, HasSubstr("authenticator = \"A\""));
}

// ---------------------------------------------------------------------------
// Start-up registration.

const std::vector<std::string> REGISTER_ARGS = {"--url",      "{url}", "--auth",      "A",
                                                "--key",      "K",     "--friendly",  "F",
                                                "--no-install", "--fake-service"};

// The Active line is the part that counts: SystemctlStatusTellsARunningService shows that output
// without it, or with "activating (start)", is taken as not running.
const std::string RUNNING_STATUS =
    "\xe2\x97\x8f ZORVAgent.service - ZORV Agent\n   Loaded: loaded\n   Active: active (running) since now\n";

// `systemctl status ZORVAgent` prints `status_out`; other calls succeed.
void systemd_reports(Scene& s, const std::string& status_out) {
    s.host.command_by_args("systemctl", {{"status ZORVAgent", {.out = status_out}}});
}

// The service's unit (with this definition text) and, when asked, its own
// binary at the install directory, laid out in the namespace.
void service_unit(Scene& s, const std::string& unit_text, bool with_binary) {
    // Captured by copy, because the function is stored and runs only when the agent is started,
    // long after this helper has returned.
    s.inside.push_back([unit_text, with_binary] {
        write_file(UNIT_PATH, unit_text);
        // The content differs from the agent under test, so the two binaries cannot be mistaken
        // for one file.
        if (with_binary) write_file("/opt/quelnor/agent/agent.exe", "the service's own binary", 0755);
    });
}

// An installed service that systemd reports running, whose unit starts `exec_start`.
void installed_and_running(Scene& s, const std::string& exec_start) {
    systemd_reports(s, RUNNING_STATUS);
    // The binary is laid at the install directory whatever exec_start says; pass that same path if
    // the unit is to name an existing file.
    service_unit(s, unit_with(exec_start + " --service"), true);
}

// A copy started by hand while the service runs registers once, then gives way: it removes its own
// binary and data.db and ends with status 1. Nothing stops the run from outside, so it has to end
// by itself before the timeout.
TEST(AgentRegistration, ADuplicateOfARunningServiceDeletesItselfAndItsDatabase) {
    Scene scene;
    scene.serve(json::array({{{"method", "POST"}, {"path", "/api/agents/register"}, {"status", 200}, {"body", "{}"}}}));
    installed_and_running(scene, "/opt/quelnor/agent/agent.exe");
    scene.folder.write("data.db", "db");
    const auto o = start(scene, {.args = REGISTER_ARGS, .timeout = std::chrono::seconds(20)});
    if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    EXPECT_EQ(o->run.status, 1) << o->run.err;
    const auto requests = scene.server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["target"], "/api/agents/register");
    EXPECT_THAT(own_headers(requests[0]),
                ::testing::UnorderedElementsAre("content-type: application/json", "version: 2.2.1",
                                                "ignoreversioning: false"));
    // The stored body belongs to REGISTER_ARGS: changing the key, the authenticator or the
    // friendly name there means revisiting register_duplicate.json too.
    EXPECT_EQ(body_of(requests[0]), slurp(fs::path(ZORV_E2E_DATA_DIR) / "register_duplicate.json"));
    // This is the copy in the scene's folder, not the service's binary under /opt. Linux allows a
    // program to unlink its own file while it runs.
    EXPECT_FALSE(fs::exists(scene.folder.exe()));
    EXPECT_FALSE(fs::exists(scene.path("data.db")));
    EXPECT_THAT(scene.logs(), HasSubstr("DIZ Oruzi already installed and running"));
}

// The unit names the copy, or cannot be trusted to name another file: the
// copy and its database stay, each with its ERROR line.
TEST(AgentRegistration, ADuplicateKeepsTheServicesOwnFiles) {
    struct Row {
        std::string name;
        // A function and not a string, because some units name paths inside the scene, which
        // exists only once the loop has created it.
        std::function<std::string(Scene&)> unit;
    };
    // Comparing path strings would catch only the first of these. The link has to be resolved to
    // be recognised as the copy, the third unit names no binary at all, and the last names one
    // directly under the root directory.
    const std::vector<Row> rows = {
        {"ExecStart naming the copy",
         [](Scene& s) { return unit_with(s.folder.exe().native() + " --service"); }},
        {"ExecStart a link to the copy",
         [](Scene& s) {
             fs::create_symlink(s.folder.exe(), s.folder.scratch() / "link.exe");
             return unit_with((s.folder.scratch() / "link.exe").native() + " --service");
         }},
        {"unit without ExecStart",
         [](Scene&) { return std::string("[Unit]\nDescription=ZORV Agent\n\n[Service]\nRestart=always\n"); }},
        {"ExecStart=/agent.exe", [](Scene&) { return unit_with("/agent.exe --service"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        scene.serve(json::array());
        systemd_reports(scene, RUNNING_STATUS);
        // No binary is laid at the install directory, so nothing there suggests that the service
        // has a file of its own.
        service_unit(scene, row.unit(scene), false);
        scene.folder.write("data.db", "db");
        const auto o = start(scene, {.args = REGISTER_ARGS, .timeout = std::chrono::seconds(20)});
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        // The duplicate still ends with status 1; only the deletion is held back.
        EXPECT_EQ(o->run.status, 1) << o->run.err;
        EXPECT_TRUE(fs::exists(scene.folder.exe()));
        EXPECT_EQ(slurp(scene.path("data.db")), "db");
        const std::string logs = scene.logs();
        std::size_t kept = 0;
        // Counts the hits. The increment moves one past the last hit, or find would return it
        // forever: a hit at 40 makes the next search begin at 41. The loop ends when find returns
        // npos.
        for (std::size_t at = 0; (at = logs.find("Not removing ", at)) != std::string::npos; ++at) ++kept;
        // One line for the copy and one for data.db.
        EXPECT_EQ(kept, 2u) << logs;
    }
}

// What `systemctl status` prints decides whether the service runs: running,
// the duplicate ends (status 1, its files gone); not running, the start goes on.
TEST(AgentRegistration, SystemctlStatusTellsARunningService) {
    struct Row {
        std::string name;
        std::optional<std::string> status_out;  // absent: no systemctl at all
        // The expected verdict. It also decides how the run ends: by itself, or killed once the
        // loop has started.
        bool running;
    };
    // The bad bytes also sit inside the Active line, so a strict UTF-8 decoder would lose the
    // answer. The 1 MB row is 1,048,577 bytes, far above the usual 64 KiB of a Linux pipe: an
    // agent that waited for systemctl to exit before reading would block both processes.
    const std::vector<Row> rows = {
        {"invalid bytes around the Active line",
         std::string("\xff\xfe ZORVAgent.service\n\x80\n   Active: active (running) since \xc3\x28 now\n\xff"), true},
        {"no Active line", std::string("ZORVAgent.service - ZORV Agent\n   Loaded: loaded\n"), false},
        {"activating", std::string("   Active: activating (start) since now\n"), false},
        {"1 MB of output", std::string(1 << 20, 'x') + "\n", false},
        {"no systemctl", std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        scene.serve(json::array());
        if (row.status_out) {
            systemd_reports(scene, *row.status_out);
        } else {
            scene.host.init_systems({});
            // Without the fake the command cannot be started, which is another failure than a
            // command that runs and prints nothing useful.
            fs::remove(scene.host.fakes_dir() / "systemctl");
        }
        // Unit and binary are present in each row, so the outcome hangs on the status output alone
        // and not on whether the service looks installed.
        service_unit(scene, unit_with("/opt/quelnor/agent/agent.exe --service"), true);
        scene.folder.write("data.db", "db");
        rig::AgentRun run{.args = REGISTER_ARGS, .timeout = std::chrono::seconds(20)};
        // An agent that finds no running service does not end, so it is killed at this line. A
        // duplicate gets no stop text, and one that wrongly goes on is caught by the timeout.
        if (!row.running) run.stop_at_log = "Agent has started";
        const auto o = start(scene, run);
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        if (row.running) {
            EXPECT_EQ(o->run.status, 1) << o->run.err;
            EXPECT_FALSE(fs::exists(scene.folder.exe()));
        } else {
            EXPECT_TRUE(o->run.stopped) << o->run.err;
            EXPECT_TRUE(fs::exists(scene.folder.exe()));
            EXPECT_THAT(scene.logs(), Not(HasSubstr("already installed and running")));
        }
    }
}

// Replies that are not examined, and failures that are only logged: the start goes on.
TEST(AgentRegistration, ARegistrationReplyOrFailureDoesNotStopTheStart) {
    struct Row {
        std::string name;
        json reply;  // null: nobody listens
        bool logged_failure;
    };
    // The line runs between an HTTP reply and no usable reply. A 500 or an unparsable body was
    // still received and is not logged as a failure; garbage, a dropped or a refused connection
    // is.
    const std::vector<Row> rows = {
        {"500", {{"status", 500}, {"body", "boom"}}, false},
        {"200 not JSON", {{"status", 200}, {"body", "not json"}}, false},
        {"garbage status line", {{"action", "garbage"}}, true},
        {"dropped connection", {{"action", "drop"}}, true},
        {"refused", nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene scene;
        std::vector<std::string> args = REGISTER_ARGS;
        if (row.reply.is_null()) {
            // Index 1 is the value after --url, so this relies on --url staying first in
            // REGISTER_ARGS.
            args[1] = "{refused}";
        } else {
            // Copied because the rows are const. Method and path are the same for each reply and
            // are added here, so a row shows only what differs.
            json reply = row.reply;
            reply["method"] = "POST";
            reply["path"] = "/api/agents/register";
            scene.serve(json::array({reply}));
        }
        const auto o = start(scene, {.args = args, .timeout = std::chrono::seconds(30),
                                     .stop_at_log = "Agent has started"});
        if (!o) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
        EXPECT_TRUE(o->run.stopped) << o->run.err;
        const std::string logs = scene.logs();
        const auto attempt = logs.find("Attempting to register with API");
        const auto started = logs.find("Agent has started");
        ASSERT_NE(attempt, std::string::npos) << logs;
        ASSERT_NE(started, std::string::npos) << logs;
        // Cuts out the part of the log from the attempt up to the start, so that messages from the
        // later database work cannot pass for registration failures. With hits at 300 and 450 it
        // takes 150 characters from 300 on.
        const std::string between = logs.substr(attempt, started - attempt);
        if (row.logged_failure) {
            EXPECT_THAT(between, HasSubstr("Unable to register with the API: ")) << logs;
        } else {
            // The shorter text rules out any such failure message in this stretch, not just the
            // one about registering.
            EXPECT_THAT(between, Not(HasSubstr("Unable to"))) << logs;
        }
        EXPECT_TRUE(fs::exists(scene.folder.exe()));
    }
}

// ---------------------------------------------------------------------------
// A service run.

TEST(AgentService, AFirstServiceStartRaisesTheIntervalOnceAndWritesItsPid) {
    // Two starts in one Scene: the first raises the interval and records that in data.db, and the
    // second finds both files as the first left them and must change nothing.
    Scene scene;
    scene.serve(json::array());
    // Starts at 60, so the 120 expected below can only come from the agent.
    scene.folder.write("config.toml", config_toml(scene.url(), 60), 0600);
    // The start's database work follows "Agent has started".
    const auto first = start(scene, {.args = {}, .timeout = std::chrono::seconds(30),
                                     .stop_at_log = "Agent has started",
                                     .linger = allow_for_emulation(std::chrono::milliseconds(2000))});
    if (!first) GTEST_SKIP() << "the namespace rig needs mount and UTS namespaces (root)";
    ASSERT_TRUE(first->run.stopped) << first->run.err;
    EXPECT_EQ(slurp(scene.path("zorv-agent.pid")), std::to_string(first->run.pid));
    const std::string logs = scene.logs();
    const auto initialized = logs.find("Logging initialized (INFO)");
    ASSERT_NE(initialized, std::string::npos) << logs;
    // stopped was asserted above, so the second text is known to be in the log and its search does
    // not return npos.
    EXPECT_LT(initialized, logs.find("Agent has started"));

    const std::string config = slurp(scene.path("config.toml"));
    // Kept whole in config, so that the comparison after the second start covers the entire file
    // and not only the interval.
    EXPECT_THAT(config, HasSubstr("interval = 120\n"));
    {
        // Opened in a block of its own, so that the test's handle is gone before the second agent
        // opens the same database.
        auto db = agent::db::open_database(
            agent::db::DatabaseOptions{.database_path = scene.path("data.db"), .log_directory = scene.path("logs")});
        ASSERT_TRUE(db.has_value());
        auto state = agent_types::db::client::load_state(db->handle());
        ASSERT_TRUE(state.has_value());
        // The stored revision is the memory of the change: it lets a later start know that this
        // configuration has already been adjusted.
        EXPECT_EQ(state->config_file_revision, std::optional<std::uint64_t>(1));
    }

    // Lingers as well, since the database work comes after the awaited line. Killed at once, the
    // agent would leave the file unchanged without proving anything. The first start showed that
    // the rig works, so a missing result is a failure here and not a skip.
    const auto second = start(scene, {.args = {}, .timeout = std::chrono::seconds(30),
                                      .stop_at_log = "Agent has started", .linger = std::chrono::seconds(2)});
    ASSERT_TRUE(second);
    EXPECT_EQ(slurp(scene.path("config.toml")), config);
}

}  // namespace
