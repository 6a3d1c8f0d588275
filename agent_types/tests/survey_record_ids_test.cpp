// Identifiers computed on the records themselves. Expected digests were
// computed outside the code with `printf '%s' ... | sha1sum`.
#include <gtest/gtest.h>

#include "agent_types/survey/artifact.hpp"
#include "agent_types/survey/autostart.hpp"
#include "agent_types/survey/ids.hpp"
#include "agent_types/survey/user.hpp"

namespace {

using namespace agent_types::survey;

// SHA-1 text of a file ("bash binary").
const std::string S = "e7216475c6d1d96dd1e35357f60d4c37267a904f";
// 2022-01-03 17:55:10.250 UTC
const support::UtcTime FOUND = support::UtcTime::from_unix(1641232510, 250'000'000);

// Accepts 40 lower-case hexadecimal digits, the text form of a SHA-1 digest. It serves where the
// current time enters the digest and no fixed value can be expected. An absent id gives false
// before anything is dereferenced.
bool is_identifier(const std::optional<std::string>& id) {
    return id && id->size() == 40 && id->find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Leaves all identifiers unset, so a test can tell which ones a call has filled in.
process::SurveyProcess bash_process() {
    process::SurveyProcess p;
    p.process.path = "/usr/bin/bash";
    p.process.pid = 42;
    p.process.foundOn = FOUND;
    p.hashes.sha1 = S;
    return p;
}

TEST(RecordIds, ProcessIds) {
    auto p = bash_process();
    // Old values are put in first to show that compute_ids replaces them instead of filling only
    // empty fields.
    p.itemId = "stale";
    p.instanceId = "stale";
    p.processId = "stale";
    p.compute_ids();
    // "process" + S + "/usr/bin/bash"
    EXPECT_EQ(p.processId, "268ce301ec9ac827ea3dab80f00d3095b377db12");
    EXPECT_EQ(p.itemId, "268ce301ec9ac827ea3dab80f00d3095b377db12");
    // ... + "42" + "2022-01-03 17:55:10.250 UTC"
    EXPECT_EQ(p.instanceId, "742affa2b57a9cf60945b9ed473ae3659bca2047");
    EXPECT_EQ(p.process.accountId, std::nullopt);  // set with the process fields, not here

    // The separate calls must give the same digests as compute_ids, and compute_item_id must leave
    // processId alone.
    auto q = bash_process();
    q.compute_item_id();
    EXPECT_EQ(q.itemId, "268ce301ec9ac827ea3dab80f00d3095b377db12");
    EXPECT_EQ(q.processId, std::nullopt);
    q.compute_instance_id();
    EXPECT_EQ(q.instanceId, "742affa2b57a9cf60945b9ed473ae3659bca2047");
}

TEST(RecordIds, PathNotUtf8CountsAsEmpty) {
    auto p = bash_process();
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the a of ash would be read as part of \xff.
    p.process.path = std::filesystem::path("/usr/bin/b\xff" "ash");
    p.compute_ids();
    // "process" + S
    EXPECT_EQ(p.processId, "88be811035d9891643c9e5594a190b077bf36559");
    // The instanceId is still produced; a path that cannot be read as text is left out of the
    // digest instead of stopping it.
    EXPECT_TRUE(is_identifier(p.instanceId));
}

// The two error texts differ but the itemIds agree, so the reason for a failed hash does not reach
// the identifier.
TEST(RecordIds, FailedHashesStillGiveIdentifiers) {
    auto a = bash_process();
    auto b = bash_process();
    a.hashes = failed_hashes("Permission denied (os error 13)");
    b.hashes = failed_hashes("No such file or directory (os error 2)");
    a.compute_ids();
    b.compute_ids();
    EXPECT_TRUE(is_identifier(a.itemId));
    EXPECT_EQ(a.itemId, b.itemId);
}

TEST(RecordIds, AbsentFoundOnUsesNowWithoutStoringIt) {
    auto p = bash_process();
    p.process.foundOn.reset();
    p.compute_ids();
    // The current time is used for the digest only, so the record still shows that no time was
    // found.
    EXPECT_EQ(p.process.foundOn, std::nullopt);
    EXPECT_TRUE(is_identifier(p.instanceId));
    EXPECT_NE(p.instanceId, "742affa2b57a9cf60945b9ed473ae3659bca2047");
    // The itemId holds no time, so it keeps its known value even when foundOn is absent.
    EXPECT_EQ(p.itemId, "268ce301ec9ac827ea3dab80f00d3095b377db12");

    auto u = user::UserItem::create();
    u.name = "root";
    u.foundOn.reset();
    u.compute_ids();
    EXPECT_EQ(u.foundOn, std::nullopt);
    EXPECT_TRUE(is_identifier(u.instanceId));

    connection::ConnectionItem c;
    c.remoteAddr = "10.0.0.1";
    ids::compute_connection_ids(c);
    EXPECT_EQ(c.foundOn, std::nullopt);
    EXPECT_TRUE(is_identifier(c.instanceId));
}

// The owner is split at the backslash into HQ.LOCAL and alice. Only the first label of the domain
// is used, in lower case, which gives hq.
TEST(RecordIds, ProcessAccountId) {
    process::HostProcess fields;
    fields.owner = "HQ.LOCAL\\alice";
    fields.uid = "1000";
    // "alice" + "hq" + "1000"
    EXPECT_EQ(ids::process_account_id(fields), "01d9970589320b5b0702dc54b83b4ecb228c8631");
}

TEST(RecordIds, UserIds) {
    auto u = user::UserItem::create();
    u.name = "Alice";
    u.domain = "HQ.Local";
    u.uid = "1000";
    u.foundOn = FOUND;
    u.compute_ids();
    // "alice" + "hq" + "1000"
    EXPECT_EQ(u.accountId, "01d9970589320b5b0702dc54b83b4ecb228c8631");
    EXPECT_EQ(u.itemId, "01d9970589320b5b0702dc54b83b4ecb228c8631");
    // "user" + "Alice" + "HQ.Local" + "1000" + "Local Account" + time: not lower-cased, domain whole
    EXPECT_EQ(u.instanceId, "3f66f3e4d6be42a55ce8ef3e88d1130ab500595d");
}

// An owner without a backslash lands whole in the domain part and leaves the user part empty. The
// digests agree only because the texts are joined without a separator; adding one would break the
// link between an account and its processes.
TEST(RecordIds, LinuxAccountAndItsProcessesShareTheAccountId) {
    auto u = user::UserItem::create();  // domain starts as the empty text
    u.name = "root";
    u.uid = "0";
    u.compute_ids();
    process::HostProcess fields;
    fields.owner = "root";
    fields.uid = "0";
    // "root0" both ways: "root" + "" + "0" and "" + "root" + "0"
    EXPECT_EQ(u.accountId, "1a3ebd66edeebda3f221059cea1449dce8f435c6");
    EXPECT_EQ(ids::process_account_id(fields), "1a3ebd66edeebda3f221059cea1449dce8f435c6");
}

TEST(RecordIds, ModuleAndDriverIds) {
    module::SurveyModule m;
    m.entry.path = "/usr/lib/libc.so.6";
    m.entry.pid = 123;
    m.entry.foundOn = FOUND;
    // The instanceId uses entry.pid, 123, and not this list, so the 7 has no effect on the digest
    // expected below.
    m.pids = {7, 123};
    m.hashes.sha1 = S;
    ids::compute_module_ids(m);
    EXPECT_EQ(m.itemId, "2e8b4896b1dd475c077b06d6a26edfe0098ba0cc");      // "module" + S + path
    EXPECT_EQ(m.instanceId, "ac812b4233261878028168667f4a7dd2db52b88a");  // ... + "123" + time

    driver::SurveyDriver d;
    d.entry.path = "/lib/modules/x.ko";
    d.entry.foundOn = FOUND;
    d.hashes.sha1 = S;
    // A driver has no pid in its digest, so found time is all that separates its instanceId from
    // its itemId.
    ids::compute_driver_ids(d);
    EXPECT_EQ(d.itemId, "2489d8eaf8b6d8856334f1980592e37044b835be");      // "driver" + S + path
    EXPECT_EQ(d.instanceId, "e3a6069cd0b65065e6604e5730be15ca6e584bc6");  // ... + time
}

TEST(RecordIds, AutostartAndArtifactIds) {
    autostart::SurveyAutoStart a;
    a.entry.path = "/usr/bin/backup";
    a.entry.kind = "Crontab";
    a.entry.params = "--full";
    a.entry.foundOn = FOUND;
    a.hashes.sha1 = S;
    a.compute_item_id();
    a.compute_instance_id();
    EXPECT_EQ(a.itemId, "00f48b64cd69dd12a883468f3a05b26867b395bb");      // "autostart" + S + path
    EXPECT_EQ(a.instanceId, "1388279aa5742fc45d6967a650e72a3c205734ae");  // ... + kind + params + time

    // Absent and empty kind and params must hash alike, because each adds no bytes to the joined
    // text.
    artifact::SurveyArtifact absent;
    absent.entry.path = "/tmp/a";
    absent.entry.foundOn = FOUND;
    absent.hashes.sha1 = S;
    artifact::SurveyArtifact empty = absent;
    empty.entry.kind = "";
    empty.entry.params = "";
    // Goes through pointers so that the identifiers are written into the two records and not into
    // copies.
    for (auto* item : {&absent, &empty}) {
        item->compute_item_id();
        item->compute_instance_id();
        EXPECT_EQ(item->itemId, "810b281b6fd2e813345c847e2aeb68e47e93435e");
        EXPECT_EQ(item->instanceId, "0090c3c029f4466dae9c6defefb91b1d928fb263");
    }
}

TEST(RecordIds, MemscanIds) {
    memscan::SurveyMemScan m;
    m.path = "/usr/bin/curl";
    m.processSha1 = S;
    m.hashes.sha1 = S;
    m.protection = "r-xp";
    m.foundOn = FOUND;
    ids::compute_memscan_item_id(m);
    EXPECT_EQ(m.itemId, "94d2e51c211e6e2a732c7a2ecd2b5b414ab322b3");  // "" + S + "r-xp"
    // Computing the itemId leaves the instanceId untouched.
    EXPECT_EQ(m.instanceId, std::nullopt);
    // Built from the process's hash and path, not the protection, so it equals the identifier of
    // the process the memory belongs to.
    EXPECT_EQ(ids::memscan_process_id(m), "5a14f94dfd2e5f5fd84f97d4423b60c4f38cfa96");  // "process" + S + path
}

TEST(RecordIds, ScriptId) {
    script::ScriptItem s;
    s.sha1 = S;
    s.path = "/usr/bin/python3";
    s.type = "python";
    s.pid = 99;
    ids::compute_script_id(s);
    EXPECT_EQ(s.itemId, "9d5a818e044aefa2dbd8d359189fe83e721ba266");  // "script" + S + path + type
    // The pid is not part of it: the same script in another process shares the itemId.
    auto other = s;
    other.pid = 100;
    ids::compute_script_id(other);
    EXPECT_EQ(other.itemId, s.itemId);
}

// Each group 0000 is emptied while its colons stay, so fe80:0000:0000::1 becomes fe80::::1. That
// is not standard IPv6 shortening, and using that instead would change the digests.
TEST(RecordIds, ConnectionAddressesAreCleanedAndStoredBeforeTheIds) {
    connection::ConnectionItem c;
    c.localAddr = "0000::2";
    c.localPort = 8080;
    c.remoteAddr = "fe80:0000:0000::1";
    c.remotePort = 443;
    c.proto = "tcp";
    c.path = "/usr/bin/curl";
    c.processSha1 = S;
    c.foundOn = FOUND;
    // Has to be set before compute_connection_ids, since the instanceId takes in processId.
    c.processId = ids::connection_process_id(c);
    EXPECT_EQ(c.processId, "5a14f94dfd2e5f5fd84f97d4423b60c4f38cfa96");
    ids::compute_connection_ids(c);
    EXPECT_EQ(c.localAddr, "::2");
    EXPECT_EQ(c.remoteAddr, "fe80::::1");
    EXPECT_EQ(c.itemId, "5687be58225d1e6aa72591a49c0ff6d499f3e970");  // the cleaned remote address alone
    // "connection" + "::2" + "8080" + "fe80::::1" + "443" + "tcp" + processId + time
    EXPECT_EQ(c.instanceId, "4729684b89c665c72a0c5bf69fb7475ae139e5b7");

    connection::ConnectionItem v4;
    v4.localAddr = "10.0.0.5";
    v4.remoteAddr = "93.184.216.34";
    ids::compute_connection_ids(v4);
    EXPECT_EQ(v4.localAddr, "10.0.0.5");
    EXPECT_EQ(v4.remoteAddr, "93.184.216.34");
    // Only the remote address enters this digest, so the absent ports, protocol and processId do
    // not matter. The single zeros in an IPv4 address are left as they are.
    EXPECT_EQ(v4.itemId, "63e129ebb488691242d1274c0952de9a6a171248");
}

}  // namespace
