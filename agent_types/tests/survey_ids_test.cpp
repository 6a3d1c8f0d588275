#include "agent_types/survey/ids.hpp"

#include <gtest/gtest.h>

#include "support/time.hpp"

namespace {

using namespace agent_types::survey::ids;

// Expected digests were computed outside the code with `printf '%s' ... | sha1sum`.
// S stands for the SHA-1 text of a file ("bash binary").
constexpr const char* S = "e7216475c6d1d96dd1e35357f60d4c37267a904f";
// 2022-01-03 17:55:10.250 UTC
const support::UtcTime FOUND = support::UtcTime::from_unix(1641232510, 250'000'000);

TEST(Sha1Id, DigestOfTheJoinedTexts) {
    EXPECT_EQ(sha1_id({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");  // no text at all
    EXPECT_EQ(sha1_id({"abc"}), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // No separator: the split between the texts does not matter.
    EXPECT_EQ(sha1_id({"a", "", "bc"}), sha1_id({"abc"}));
    EXPECT_EQ(sha1_id({"/a", "12"}), sha1_id({"/a1", "2"}));
    EXPECT_EQ(sha1_id({"process", S, "/usr/bin/bash"}), "268ce301ec9ac827ea3dab80f00d3095b377db12");
    const std::string_view parts[] = {"ali", "ce", "hq", "1000"};
    EXPECT_EQ(sha1_id(std::span<const std::string_view>(parts)), "01d9970589320b5b0702dc54b83b4ecb228c8631");
}

TEST(Sha1Id, BytesAreHashedAsGiven) {
    // printf 'a\0b\377' | sha1sum
    EXPECT_EQ(sha1_id({std::string_view("a\0b\xff", 4)}), "63fcb4a9187af3e3e3319584f43e809426e0b000");
}

TEST(Ids, OwnerSplitAtEveryBackslash) {
    struct Case {
        const char* owner;
        const char* domain;
        const char* user;
    };
    const Case cases[] = {
        {"root", "root", ""},
        {"HQ.LOCAL\\alice", "HQ.LOCAL", "alice"},
        {"A\\B\\C", "A", "B"},
        {"\\alice", "", "alice"},
        {"dom\\", "dom", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto parts = split_owner(c.owner);
        EXPECT_EQ(parts.domain, c.domain) << c.owner;
        EXPECT_EQ(parts.user, c.user) << c.owner;
    }
}

TEST(Ids, FirstLabel) {
    EXPECT_EQ(first_label(std::string_view("HQ.Local")), "HQ");
    EXPECT_EQ(first_label(std::string_view("nodot")), "nodot");
    EXPECT_EQ(first_label(std::string_view(".lead")), "");
    EXPECT_EQ(first_label(std::optional<std::string>()), "");
    EXPECT_EQ(first_label(std::optional<std::string>("a.b.c")), "a");
}

TEST(Ids, AccountIds) {
    // alice + hq + 1000
    EXPECT_EQ(account_id("Alice", "HQ.Local", "1000"), "01d9970589320b5b0702dc54b83b4ecb228c8631");
    // A process owned by HQ.LOCAL\alice with uid 1000 joins the same account.
    EXPECT_EQ(process_account_id("HQ.LOCAL\\alice", "1000"), "01d9970589320b5b0702dc54b83b4ecb228c8631");
    EXPECT_EQ(process_account_id("hq.example.org\\ALICE\\extra", "1000"), "01d9970589320b5b0702dc54b83b4ecb228c8631");
    // A Linux owner "root" (domain part root, user part empty) and the account
    // root without a domain both give "root0".
    EXPECT_EQ(process_account_id("root", "0"), "1a3ebd66edeebda3f221059cea1449dce8f435c6");
    EXPECT_EQ(account_id("root", "", "0"), "1a3ebd66edeebda3f221059cea1449dce8f435c6");
    EXPECT_EQ(account_id("root", std::nullopt, "0"), "1a3ebd66edeebda3f221059cea1449dce8f435c6");
    // Absent owner and uid: the digest of nothing.
    EXPECT_EQ(process_account_id(std::nullopt, std::nullopt), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Ids, AccountIdLowerCasesWithFullUnicodeRules) {
    // U+0130 (capital I with dot) lower-cases to "i" + U+0307 under the full
    // mapping: "i̇stanbul" + "hq" + "7".
    EXPECT_EQ(account_id("\xc4\xb0STANBUL", "HQ.Local", "7"), "042eb150806ac712f7a1f66861994fac2d191059");
    EXPECT_EQ(process_account_id("hq\\\xc4\xb0STANBUL", "7"), "042eb150806ac712f7a1f66861994fac2d191059");
}

TEST(Ids, FileItemIds) {
    EXPECT_EQ(file_item_id("process", S, "/usr/bin/bash"), "268ce301ec9ac827ea3dab80f00d3095b377db12");
    EXPECT_EQ(file_item_id("process", S, ""), "88be811035d9891643c9e5594a190b077bf36559");
    EXPECT_EQ(file_item_id("module", S, "/usr/lib/libc.so.6"), "2e8b4896b1dd475c077b06d6a26edfe0098ba0cc");
}

TEST(Ids, MemscanScriptAndConnectionIds) {
    // The memory-scan itemId starts with the empty word: S + "r-xp".
    EXPECT_EQ(memscan_item_id(S, "r-xp"), "94d2e51c211e6e2a732c7a2ecd2b5b414ab322b3");
    EXPECT_EQ(script_item_id(std::string(S), "/usr/bin/python3", "python"), "9d5a818e044aefa2dbd8d359189fe83e721ba266");
    EXPECT_EQ(process_id(std::string(S), "/usr/bin/curl"), "5a14f94dfd2e5f5fd84f97d4423b60c4f38cfa96");
    EXPECT_EQ(connection_item_id("fe80::::1"), "5687be58225d1e6aa72591a49c0ff6d499f3e970");
    EXPECT_EQ(connection_instance_id("::2", 8080, "fe80::::1", 443, "tcp",
                                     std::string("5a14f94dfd2e5f5fd84f97d4423b60c4f38cfa96"), FOUND),
              "4729684b89c665c72a0c5bf69fb7475ae139e5b7");
}

TEST(Ids, AbsentTimeIsNowAndDiffersFromAFixedOne) {
    const std::string now_id = connection_instance_id("a", 1, "b", 2, "tcp", std::nullopt, std::nullopt);
    EXPECT_EQ(now_id.size(), 40u);
    EXPECT_EQ(now_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(now_id, connection_instance_id("a", 1, "b", 2, "tcp", std::nullopt, FOUND));
}

}  // namespace
