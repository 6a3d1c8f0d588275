#pragma once
// GoogleTest matchers for std::expected results, so a failed expectation names
// the error instead of "has_value() is false":
//   EXPECT_THAT(read_host_file(p), IsOk());
//   ASSERT_THAT(result, IsOkAnd(Eq(3)));
//   EXPECT_THAT(result, IsErr());            // any error
//   EXPECT_THAT(result, IsErrWith(HasSubstr("os error 2")));  // on display()
// An error is described by its display() text and, where it has one, its debug() form.
#include <expected>
#include <ostream>
#include <string>
#include <type_traits>

#include <gmock/gmock.h>

namespace support::testing {

namespace detail {

template <class E>
std::string describe_error(const E& e) {
    if constexpr (requires { e.display(); e.debug(); }) {
        return "error: " + std::string(e.display()) + " [" + std::string(e.debug()) + "]";
    } else if constexpr (requires { e.display(); }) {
        return "error: " + std::string(e.display());
    } else {
        return "error: " + ::testing::PrintToString(e);
    }
}

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

}  // namespace detail

MATCHER(IsOk, negation ? "is an error" : "holds a value") {
    static_assert(detail::is_expected<std::remove_cvref_t<arg_type>>::value,
                  "IsOk() takes a std::expected");
    if (arg.has_value()) return true;
    *result_listener << detail::describe_error(arg.error());
    return false;
}

MATCHER_P(IsOkAnd, inner, negation ? "is an error or a non-matching value" : "holds a matching value") {
    if (!arg.has_value()) {
        *result_listener << detail::describe_error(arg.error());
        return false;
    }
    using Value = typename std::remove_cvref_t<arg_type>::value_type;
    // GoogleTest prints a std::expected as raw bytes, so name the value here.
    *result_listener << "holds the value " << ::testing::PrintToString(*arg);
    ::testing::StringMatchResultListener inner_listener;
    const bool matched = ::testing::ExplainMatchResult(::testing::Matcher<const Value&>(inner), *arg, &inner_listener);
    if (!inner_listener.str().empty()) *result_listener << ", " << inner_listener.str();
    return matched;
}

MATCHER(IsErr, negation ? "holds a value" : "is an error") {
    if (!arg.has_value()) return true;
    *result_listener << "holds a value";
    return false;
}

// Matches an error whose display() text satisfies `inner`.
MATCHER_P(IsErrWith, inner, "is an error whose display() " + ::testing::DescribeMatcher<const std::string&>(inner, negation)) {
    if (arg.has_value()) {
        *result_listener << "holds a value";
        return false;
    }
    const std::string text = arg.error().display();
    *result_listener << "error display() is \"" << text << "\"";
    return ::testing::ExplainMatchResult(::testing::Matcher<const std::string&>(inner), text, result_listener);
}

}  // namespace support::testing
