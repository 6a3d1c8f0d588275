// The text of a signed S3 upload's failure reply.
#include <gtest/gtest.h>

#include <string>

#include "response/recovery/s3/s3_error.hpp"

// Named, not anonymous: unity builds put test files together.
namespace s3_error_tests {

using response::recovery::aws_s3::s3_error_text;

TEST(S3ErrorText, FromTheReplyBody) {
    const std::string long_message(2000, 'm');
    const struct {
        std::uint16_t status;
        std::string body;
        std::string text;
    } cases[] = {
        {403,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code><Message>Access "
         "Denied</Message><RequestId>X</RequestId></Error>",
         "S3 upload failed with status 403: AccessDenied: Access Denied"},
        {301,
         "<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed "
         "using the specified endpoint.</Message><Endpoint>b.s3.eu-west-1.amazonaws.com</Endpoint></Error>",
         "S3 upload failed with status 301: PermanentRedirect: The bucket you are attempting to access must be "
         "addressed using the specified endpoint."},
        // Entities decoded, blanks trimmed, a missing Message leaves the Code.
        {400, "<Error>\n  <Code> Bad&amp;Worse </Code>\n</Error>", "S3 upload failed with status 400: Bad&Worse"},
        {400, "<Error><Message>no code</Message></Error>",
         "S3 upload failed with status 400: <Error><Message>no code</Message></Error>"},
        // XML of another shape, broken XML and HTML are shown as text.
        {500, "<Other><Code>X</Code></Other>", "S3 upload failed with status 500: <Other><Code>X</Code></Other>"},
        {500, "<Error><Code>X</Code>", "S3 upload failed with status 500: <Error><Code>X</Code>"},
        {502, "\n<html><body>Bad Gateway</body></html>\r\n",
         "S3 upload failed with status 502: <html><body>Bad Gateway</body></html>"},
        {503, "", "S3 upload failed with status 503"},
        {503, " \r\n\t ", "S3 upload failed with status 503"},
        // Invalid UTF-8 replaced; a long body cut at 1024 bytes, here inside "é".
        {500, "a\xff" "b", "S3 upload failed with status 500: a\xEF\xBF\xBD" "b"},
        {500, std::string(1023, 'x') + "\xC3\xA9" + "tail",
         "S3 upload failed with status 500: " + std::string(1023, 'x') + "\xEF\xBF\xBD"},
        {400, "<Error><Code>C</Code><Message>" + long_message + "</Message></Error>",
         "S3 upload failed with status 400: C: " + std::string(1024, 'm')},
        {404, "<Error><Code>NoSuchBucket\xfe</Code><Message>gone</Message></Error>",
         "S3 upload failed with status 404: NoSuchBucket\xEF\xBF\xBD: gone"},
    };
    for (const auto& c : cases) EXPECT_EQ(s3_error_text(c.status, c.body), c.text) << c.body;
}

TEST(S3ErrorText, HostileXmlGivesText) {
    // An entity defined in a DOCTYPE is never expanded; deep nesting is no crash.
    const std::string doctype =
        "<!DOCTYPE Error [<!ENTITY x \"boom\">]><Error><Code>&x;</Code><Message>m</Message></Error>";
    const std::string text = s3_error_text(400, doctype);
    EXPECT_EQ(text.find("boom"), std::string::npos) << text;
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_TRUE(s3_error_text(400, deep).starts_with("S3 upload failed with status 400: <a><a>"));
}

}  // namespace s3_error_tests
