/*
 * Pins the display text, debug text and cause of the agent's error types. The tests typically
 * build a low-level error (I/O, TOML, web, SQLite or JSON), wrap it in one or two outer errors,
 * and compare what display(), debug() and source() give at each level. Wrapping is mostly written
 * as plain initialization, so the implicit conversions between the types are held in place too.
 * The tests share no state and can run in any order.
 */
#include "agent/errors.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>

namespace agent {
namespace {

using agent_web::WebError;

TEST(AgentError, ConfigVariantsShowThePathFirstAndDebugTheSourceFirst) {
    // The expected strings are built from this same object, so the test does not depend on how the
    // system words ENOENT.
    const auto io = support::IoError::from_errno(ENOENT);
    const auto e = AgentError::config_file_not_found(io, "/opt/x/config.toml");
    EXPECT_EQ(e.display(), "Could not open configuration file /opt/x/config.toml: " + io.display());
    EXPECT_EQ(e.debug(), "ConfigFileNotFound { source: " + io.debug() + ", path: \"/opt/x/config.toml\" }");
    ASSERT_TRUE(e.source().has_value());
    // The cause keeps its concrete type: the downcast gives back an IoError equal to the one
    // passed in, not just its text.
    EXPECT_EQ(*e.source()->downcast<support::IoError>(), io);

    const config::TomlError toml("expected a value", 3, 7);
    // The byte 0xff can never occur in valid UTF-8. Display replaces it with U+FFFD (ef bf bd) and
    // leaves the quotes bare, while debug escapes both, giving \" and \x{ff}, so the original
    // bytes stay readable there.
    const auto p = AgentError::config_file_parse_error(toml, "/opt/\"q\"\xff/config.toml");
    EXPECT_EQ(p.display(),
              "Could not parse configuration file /opt/\"q\"\xef\xbf\xbd/config.toml: expected a value at line 3, column 7");
    EXPECT_EQ(p.debug(), "ConfigFileParseError { source: TomlError { message: \"expected a value\", line: Some(3), "
                         "column: Some(7) }, path: \"/opt/\\\"q\\\"\\x{ff}/config.toml\" }");
    EXPECT_EQ(p.source()->display(), toml.display());
}

TEST(AgentError, VariantsWithoutPayload) {
    // The string in signal_error is a payload, not a cause: display appends it bare, debug quotes
    // it, and source() stays empty as for the variants that carry nothing.
    const std::pair<AgentError, std::pair<std::string, std::string>> cases[] = {
        {AgentError::platform_not_supported(), {"This platform is not currently supported", "PlatformNotSupported"}},
        {AgentError::channel_closed(), {"Internal communication channel has closed", "ChannelClosed"}},
        {AgentError::stop_inspection_signal(),
         {"Signal received to stop in-progress inspection", "StopInspectionSignal"}},
        {AgentError::signal_error("gone"), {"Could not communicate between workers: gone", "SignalError(\"gone\")"}},
    };
    for (const auto& [e, texts] : cases) {
        EXPECT_EQ(e.display(), texts.first);
        EXPECT_EQ(e.debug(), texts.second);
        EXPECT_FALSE(e.source().has_value()) << texts.second;
    }
}

TEST(AgentError, LoggingInitFailedHidesItsInnerText) {
    // The conversion picks LoggingInitFailed by the type of the right-hand side. The I/O error
    // then sits two levels down, and debug is the one text here that shows it.
    const AgentError e = LoggingError::create_log_dir(support::IoError::from_errno(EEXIST));
    EXPECT_EQ(e.kind(), AgentError::Kind::LoggingInitFailed);
    EXPECT_EQ(e.display(), "Failed to initialize logging");
    ASSERT_TRUE(e.source().has_value());
    EXPECT_EQ(e.source()->display(), "Cannot create log directory");
    // The chain ends at the LoggingError: the I/O error under it is not offered as a further
    // cause.
    EXPECT_FALSE(e.source()->source().has_value());
    EXPECT_EQ(e.debug(), "LoggingInitFailed(CreateLogDir(" + support::IoError::from_errno(EEXIST).debug() + "))");
    // A variant without payload prints no inner parentheses in debug: InitLogging, against
    // CreateLogDir(...) above.
    const AgentError twice = LoggingError::init_logging();
    EXPECT_EQ(twice.display(), "Failed to initialize logging");
    EXPECT_EQ(twice.debug(), "LoggingInitFailed(InitLogging)");
    EXPECT_EQ(twice.source()->display(), "Logging initialization failed");
}

TEST(AgentError, ApiErrorOfGenericGetRepeatsThePrefix) {
    // A WebError converts to the Generic variant, whose display has the same prefix as the outer
    // ApiError; wrapping once therefore prints the prefix twice.
    const AgentError e = api::ApiClientError(WebError::get("no route"));
    EXPECT_EQ(e.display(), "Error communicating with API: Error communicating with API: Unable to get data: no route");
    EXPECT_EQ(e.debug(), "ApiError(Generic(Get(Some(\"no route\"))))");
    const auto cause = e.source();
    ASSERT_TRUE(cause.has_value());
    // The chain is two deep: first the ApiClientError, then the WebError, whose own text has no
    // prefix.
    ASSERT_TRUE(cause->source().has_value());
    EXPECT_EQ(cause->source()->display(), "Unable to get data: no route");
}

TEST(ApiClientError, FetchUploadUrlsShowsItsWebErrorButReportsNoCause) {
    // Unlike Generic, this variant puts the web error into its display text but leaves source()
    // empty. A missing reason reads "unspecified reason" in display and None in debug.
    const auto e = api::ApiClientError::fetch_upload_urls(WebError::get(std::nullopt));
    EXPECT_EQ(e.display(), "Cannot fetch upload URL options: Unable to get data: unspecified reason");
    EXPECT_EQ(e.debug(), "FetchUploadUrls(Get(None))");
    EXPECT_FALSE(e.source().has_value());
    const std::pair<api::ApiClientError, std::string> fixed[] = {
        {api::ApiClientError::no_api(), "No remote API configured"},
        {api::ApiClientError::json(), "Error occurred while processing json"},
        {api::ApiClientError::exhausted_upload_urls(), "Exhausted all upload URL options"},
        {api::ApiClientError::exhausted_download_urls(), "Exhausted all download URL options"},
        {api::ApiClientError::exceeded_job_fetch_retries(), "Exceeded job fetch retries"},
    };
    for (const auto& [err, text] : fixed) {
        EXPECT_EQ(err.display(), text);
        EXPECT_FALSE(err.source().has_value());
    }
    EXPECT_EQ(api::ApiClientError::exceeded_job_fetch_retries().debug(), "ExceededJobFetchRetries");
}

TEST(JobParseError, Texts) {
    EXPECT_EQ(jobs::JobParseError::invalid_response(401).display(), "Invalid server response: 401");
    EXPECT_EQ(jobs::JobParseError::invalid_response(401).debug(), "InvalidResponse(401)");
    EXPECT_EQ(jobs::JobParseError::invalid_type("scan2").display(), "Invalid job type: scan2");
    EXPECT_EQ(jobs::JobParseError::invalid_type("scan2").debug(), "InvalidType(\"scan2\")");
    EXPECT_EQ(jobs::JobParseError::json().display(), "Could not parse jobs json");
    EXPECT_EQ(jobs::JobParseError::no_job_type().display(), "Job contains no type");
    // The parse error has no payload, yet once wrapped it becomes the cause of the AgentError
    // itself.
    const AgentError e = jobs::JobParseError::no_job_type();
    EXPECT_EQ(e.display(), "Failed to process jobs: Job contains no type");
    EXPECT_EQ(e.debug(), "JobsError(NoJobType)");
    EXPECT_TRUE(e.source().has_value());
}

TEST(DbError, CarriesTheSqliteErrorAsCause) {
    // 2067 is an extended SQLite code whose low byte is the primary one: 2067 = 8 * 256 + 19.
    // Debug prints the full number, while code() returns the primary 19 (SQLITE_CONSTRAINT).
    const db::DbError e = agent_types::db::SqliteError(2067, "UNIQUE constraint failed: t.a");
    EXPECT_EQ(e.display(), "Sql encountered an error: UNIQUE constraint failed: t.a");
    EXPECT_EQ(e.debug(), "SqlError(SqliteError { code: 2067, message: \"UNIQUE constraint failed: t.a\" })");
    ASSERT_TRUE(e.source().has_value());
    EXPECT_EQ(e.source()->downcast<agent_types::db::SqliteError>()->code(), 19);
    EXPECT_EQ(db::DbError::not_configured().display(), "Database not configured");
    EXPECT_FALSE(db::DbError::not_configured().source().has_value());
    // The source type selects the variant: a JsonError becomes Json, where the SqliteError above
    // became SqlError.
    const db::DbError j = JsonError("bad");
    EXPECT_EQ(j.display(), "Cannot serialize data: bad");
    const AgentError a = j;
    EXPECT_EQ(a.display(), "Database error: Cannot serialize data: bad");
    EXPECT_EQ(a.debug(), "DatabaseError(Json(JsonError(\"bad\")))");
    // Built from a bare code, the error takes SQLite's standard text for it, so no open connection
    // is needed.
    EXPECT_EQ(agent_types::db::SqliteError::from_code(SQLITE_BUSY).display(), "database is locked");
}

TEST(ExtensionLoadError, WrapsTheJsonError) {
    // The parser's wording belongs to the JSON library, so it is captured from a real failure (an
    // object that is never closed) and not written out here.
    std::string text;
    try {
        [[maybe_unused]] const auto value = nlohmann::json::parse("{");
    } catch (const nlohmann::json::exception& e) {
        text = JsonError::from_exception(e).display();
    }
    // Stops the test if the parse did not throw; with an empty text the comparisons below would
    // prove nothing about the message.
    ASSERT_FALSE(text.empty());
    const extensions::ExtensionLoadError e = JsonError(text);
    EXPECT_EQ(e.display(), "Unable to parse extensions from server: " + text);
    EXPECT_EQ(e.source()->display(), text);
    const AgentError a = e;
    EXPECT_EQ(a.display(), "Error occurred while processing extension: Unable to parse extensions from server: " + text);
}

TEST(AgentError, BoxesKeepingTheDisplayText) {
    const support::BoxedError boxed = AgentError::channel_closed();
    EXPECT_EQ(boxed.display(), "Internal communication channel has closed");
    EXPECT_TRUE(boxed.is<AgentError>());
    // Boxed directly, the error does not pass through AgentError, so debug shows NoApi without an
    // ApiError(...) around it.
    const support::BoxedError api = api::ApiClientError::no_api();
    EXPECT_EQ(api.debug(), "NoApi");
}

}  // namespace
}  // namespace agent
