/*
 * Turns a reply body into JSON in three gates, each returning its own error: UTF-8 check, nesting
 * scan, then the parser. The scan comes before parsing so that no tree deeper than the limit is
 * ever built.
 */
#include "agent/api/json_reply.hpp"

#include <exception>
#include <string>

#include "agent/json_error.hpp"
#include "support/command.hpp"

namespace agent::api {

namespace {

// The deepest nesting of arrays and objects, outside strings; stops counting
// once past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // `[[1],{}]` moves depth through 1, 2, 1, 2, 1, 0 and yields 2.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped, so `\"` does not end the string and
            // brackets behind it stay uncounted.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > deepest) deepest = depth;
                // With a limit of 1000, the 1001st open bracket returns 1001 at once.
                if (deepest > limit) return deepest;
                break;
            case ']':
            case '}':
                // A stray closer must not wrap the unsigned count; the parser rejects such text
                // later.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return deepest;
}

}  // namespace

std::expected<nlohmann::json, support::BoxedError> read_json_reply(std::string_view body) {
    auto text = support::utf8_text(std::string(body));
    if (!text) return std::unexpected(support::BoxedError(text.error()));
    if (nesting_depth(*text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
        return std::unexpected(support::BoxedError(
            JsonError("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels")));
    }
    try {
        return nlohmann::json::parse(*text);
    } catch (const nlohmann::json::exception& e) {
        // Must precede the std::exception handler, which would also match this derived type.
        return std::unexpected(support::BoxedError(JsonError::from_exception(e)));
    } catch (const std::exception& e) {
        return std::unexpected(support::BoxedError(JsonError(e.what())));
    }
}

}  // namespace agent::api
