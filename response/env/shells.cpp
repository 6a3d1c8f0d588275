#include "response/env/shells.hpp"

#include <charconv>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "response/host_access.hpp"
#include "support/command.hpp"
#include "support/text.hpp"

namespace response::env::shells {

// Named, not anonymous: unity builds put the module's files together.
namespace shells_detail {

// `run`'s answer for an empty word list, given before the runner is asked
// (whose own refusal reads "empty command").
constexpr std::string_view NO_APPLICATION = "No application specified";

// The two outputs of a child, decoded and trimmed.
struct Texts {
    std::string out;
    std::string err;
};

std::expected<std::string, std::string> decoded(std::string_view bytes) {
    if (const auto fault = support::first_utf8_fault(bytes)) return std::unexpected(utf8_fault_text(*fault));
    return std::string(support::trim(bytes));
}

// Runs `words` through the state's root and output cap, waiting without a
// time limit until the child ends or the run is stopped. A stop raises the
// run's stop error here, once the runner has killed and reaped the child.
std::expected<support::CommandOutput, support::IoError> start_and_wait(lua_State* L,
                                                                       const std::vector<std::string>& words) {
    const HostAccess& host = host_access(L);
    const ControlBlock& control = control_block(L);
    auto ran = support::run_command(words, host.root, host.output_limit, std::nullopt,
                                    support::CommandStop(control.stop, control.interrupt));
    if (!ran && ran.error().kind() == support::IoErrorKind::Interrupted && control.stop_requested()) raise_stop(L);
    return ran;
}

// The two outputs decoded, or the text of the failure.
std::expected<Texts, std::string> run_child(lua_State* L, const std::vector<std::string>& words) {
    auto ran = start_and_wait(L, words);
    if (!ran) return std::unexpected(ran.error().display());
    auto out = decoded(ran->out);
    if (!out) return std::unexpected(std::move(out).error());
    auto err = decoded(ran->err);
    if (!err) return std::unexpected(std::move(err).error());
    return Texts{std::move(*out), std::move(*err)};
}

int push_texts(lua_State* L, const Texts& texts) {
    push_text(L, texts.out);
    push_text(L, texts.err);
    return 2;
}

bool found(lua_State* L, std::string_view name) {
    return support::find_program(name, host_access(L).root.effective_search_path()).has_value();
}

// `python --version`, standard output only; nothing when it cannot start.
std::optional<std::uint32_t> python_major_version(lua_State* L) {
    auto ran = start_and_wait(L, {"python", "--version"});
    if (!ran) return std::nullopt;
    return python_major(ran->out);
}

bool has_python_of(lua_State* L, const char* name, std::uint32_t major) {
    return found(L, name) || python_major_version(L) == major;
}

int has_python2(Call& call) {
    lua_pushboolean(call.state(), has_python_of(call.state(), "python2", 2) ? 1 : 0);
    return 1;
}

int has_python3(Call& call) {
    lua_pushboolean(call.state(), has_python_of(call.state(), "python3", 3) ? 1 : 0);
    return 1;
}

// Each fallback with its own lookup and probe, so `python --version` may run twice.
int has_python(Call& call) {
    lua_State* L = call.state();
    const bool any = found(L, "python") || has_python_of(L, "python2", 2) || has_python_of(L, "python3", 3);
    lua_pushboolean(L, any ? 1 : 0);
    return 1;
}

template <const char* name>
int has_program(Call& call) {
    lua_pushboolean(call.state(), found(call.state(), name) ? 1 : 0);
    return 1;
}

constexpr char SH[] = "sh";
constexpr char POWERSHELL[] = "powershell";

// Runs an interpreter with its option and the script's text; a failure to
// start or to decode raises.
int run_interpreter(Call& call, const char* program, const char* option) {
    std::string text = call.text(1);
    auto texts = run_child(call.state(), {program, option, std::move(text)});
    if (!texts) throw ApiError::runtime(texts.error());
    return push_texts(call.state(), *texts);
}

int run_powershell(Call& call) { return run_interpreter(call, "powershell", "-command"); }

int run_python(Call& call) { return run_interpreter(call, "python", "-c"); }

// One value as a word: a UTF-8 string as it is, a number as its value text
// (integers in decimal, floats in their shortest form); nothing for the rest.
void add_word(lua_State* L, int index, std::vector<std::string>& words) {
    switch (lua_type(L, index)) {
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* bytes = lua_tolstring(L, index, &length);
            const std::string_view text(bytes, length);
            if (support::is_valid_utf8(text)) words.emplace_back(text);
            break;
        }
        case LUA_TNUMBER:
            words.push_back(value_text(L, index));
            break;
        default:
            break;
    }
}

// The words of `run`: a first argument that is a table gives them alone, its
// values in raw `next` order; otherwise every argument in order.
std::vector<std::string> run_words(lua_State* L) {
    std::vector<std::string> words;
    const int count = lua_gettop(L);
    if (count >= 1 && lua_type(L, 1) == LUA_TTABLE) {
        luaL_checkstack(L, 2, "reading the words of a command");
        lua_pushnil(L);
        while (lua_next(L, 1) != 0) {
            add_word(L, lua_gettop(L), words);
            lua_pop(L, 1);
        }
        return words;
    }
    for (int index = 1; index <= count; ++index) add_word(L, index, words);
    return words;
}

// Never raises for the command: a failure gives "" and its text.
int run(Call& call) {
    lua_State* L = call.state();
    const std::vector<std::string> words = run_words(L);
    if (words.empty()) {
        push_text(L, "");
        push_text(L, NO_APPLICATION);
        return 2;
    }
    auto texts = run_child(L, words);
    if (!texts) {
        push_text(L, "");
        push_text(L, texts.error());
        return 2;
    }
    return push_texts(L, *texts);
}

}  // namespace shells_detail

std::optional<std::uint32_t> python_major(std::string_view standard_output) {
    if (!support::is_valid_utf8(standard_output)) return std::nullopt;
    const auto words = support::split_whitespace(standard_output);
    if (words.size() < 2) return std::nullopt;
    std::string_view part = words[1].substr(0, words[1].find('.'));
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t major = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), major);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return major;
}

void shells_group(Registrar& r) {
    using namespace shells_detail;
    r.existing_table("env")
        .function<has_python>("has_python")
        .function<has_python2>("has_python2")
        .function<has_python3>("has_python3")
        .function<has_program<POWERSHELL>>("has_powershell")
        .function<has_program<SH>>("has_sh")
        .function<run_powershell>("run_powershell")
        .function<run_python>("run_python")
        .function<run>("run");
}

}  // namespace response::env::shells
