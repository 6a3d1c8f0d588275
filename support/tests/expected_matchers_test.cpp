/*
 * Checks matchers for std::expected results in both directions: that they accept the right
 * results, and that their explanations name what went wrong. A shared helper supplies an ENOENT
 * error. The explanation tests call ExplainMatchResult with a string listener, because a failing
 * EXPECT_THAT would fail the test itself.
 */
#include "support/testing/expected_matchers.hpp"

#include <gtest/gtest.h>

#include "support/io_error.hpp"

namespace {

using support::testing::IsErr;
using support::testing::IsErrWith;
using support::testing::IsOk;
using support::testing::IsOkAnd;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

std::expected<int, support::IoError> failing() {
    return std::unexpected(support::IoError::from_errno(ENOENT));
}

TEST(ExpectedMatchers, SuccessAndFailureMatch) {
    std::expected<int, support::IoError> good = 3;
    EXPECT_THAT(good, IsOk());
    EXPECT_THAT(good, IsOkAnd(Eq(3)));
    EXPECT_THAT(good, Not(IsErr()));
    EXPECT_THAT(failing(), IsErr());
    EXPECT_THAT(failing(), IsErrWith(HasSubstr("os error 2")));
    EXPECT_THAT(failing(), Not(IsOk()));
}

TEST(ExpectedMatchers, AFailedIsOkNamesTheError) {
    const auto result = failing();
    ::testing::StringMatchResultListener listener;
    EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), result, &listener));
    EXPECT_THAT(listener.str(), HasSubstr("No such file or directory (os error 2)"));
}

// The value is 41 and the inner matcher wants 42, so the match fails although the result holds a
// value; the explanation must show the 41.
TEST(ExpectedMatchers, AFailedIsOkAndNamesTheValue) {
    std::expected<int, support::IoError> good = 41;
    ::testing::StringMatchResultListener listener;
    EXPECT_FALSE(::testing::ExplainMatchResult(IsOkAnd(Eq(42)), good, &listener));
    EXPECT_THAT(listener.str(), HasSubstr("41"));
}

// A void result has no value to print or compare, so the matchers must work without one.
TEST(ExpectedMatchers, VoidResults) {
    std::expected<void, support::IoError> ok{};
    EXPECT_THAT(ok, IsOk());
    std::expected<void, support::IoError> bad = std::unexpected(support::IoError::from_errno(EACCES));
    EXPECT_THAT(bad, IsErrWith(HasSubstr("os error 13")));
}

}  // namespace
