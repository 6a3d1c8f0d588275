#include "agent_web/web_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace agent_web {
namespace {

TEST(WebError, DisplayDebugAndCause) {
    const auto io = support::IoError::from_errno(ECONNREFUSED);
    struct Case {
        WebError error;
        std::string display;
        std::string debug;
        bool has_cause;
    };
    const Case cases[] = {
        {WebError::build(), "Unable to build web client", "Build", false},
        {WebError::post("refused"), "Unable to post data: refused", "Post(Some(\"refused\"))", false},
        {WebError::get(std::nullopt), "Unable to get data: unspecified reason", "Get(None)", false},
        {WebError::put("a \"b\""), "Unable to put data: a \"b\",", "Put(Some(\"a \\\"b\\\"\"))", false},
        {WebError::put(std::nullopt), "Unable to put data: unspecified reason,", "Put(None)", false},
        {WebError::header(), "Unable to add header", "Header", false},
        {WebError::proxy(), "Unable to setup proxy", "Proxy", false},
        {WebError::io(io), "Unable to perform IO: " + io.display(), "IO(" + io.debug() + ")", true},
        {WebError::general("x\ny"), "General Error: x\ny", "General(\"x\\ny\")", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source().has_value(), c.has_cause) << c.debug;
    }
    const auto cause = WebError::io(io).source();
    ASSERT_TRUE(cause.has_value());
    ASSERT_NE(cause->downcast<support::IoError>(), nullptr);
    EXPECT_EQ(*cause->downcast<support::IoError>(), io);
}

TEST(WebError, BoxesWithItsText) {
    support::BoxedError boxed = WebError::get("timeout");
    EXPECT_EQ(boxed.display(), "Unable to get data: timeout");
    EXPECT_TRUE(boxed.is<WebError>());
}

}  // namespace
}  // namespace agent_web
