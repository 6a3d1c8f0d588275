// The one translation unit that includes libyara's headers (last, below).
#include "response/yara_library.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "response/yara_process_memory.hpp"
#include "support/host.hpp"

// Last: the library's macros clash with other headers.
#include <yara.h>

namespace response::yara {

// The library's numbers of the codes with texts of their own (4.2.3).
static_assert(ERROR_INSUFFICIENT_MEMORY == 1);
static_assert(ERROR_COULD_NOT_ATTACH_TO_PROCESS == 2);
static_assert(ERROR_COULD_NOT_OPEN_FILE == 3);
static_assert(ERROR_COULD_NOT_MAP_FILE == 4);
static_assert(ERROR_INVALID_FILE == 6);
static_assert(ERROR_CORRUPT_FILE == 7);
static_assert(ERROR_UNSUPPORTED_FILE_VERSION == 8);
static_assert(ERROR_SYNTAX_ERROR == 11);
static_assert(ERROR_SCAN_TIMEOUT == 26);
static_assert(ERROR_CALLBACK_ERROR == 28);
static_assert(ERROR_TOO_MANY_MATCHES == 30);
static_assert(ERROR_INTERNAL_FATAL_ERROR == 31);
static_assert(ERROR_COULD_NOT_READ_PROCESS_MEMORY == 47);
static_assert(SCAN_FLAGS_PROCESS_MEMORY == 2 && SCAN_FLAGS_NO_TRYCATCH == 4);

std::string_view result_text(int code) {
    switch (code) {
        case ERROR_INSUFFICIENT_MEMORY: return "Insufficient memory to complete the operation";
        case ERROR_COULD_NOT_ATTACH_TO_PROCESS: return "Could not attach to process";
        case ERROR_COULD_NOT_OPEN_FILE: return "File could not be opened";
        case ERROR_COULD_NOT_MAP_FILE: return "File could not be mapped into memory";
        case ERROR_INVALID_FILE: return "File is not a valid rules file";
        case ERROR_CORRUPT_FILE: return "Rule file is corrupt";
        case ERROR_UNSUPPORTED_FILE_VERSION: return "Rule file version is not supported";
        case ERROR_SYNTAX_ERROR: return "Syntax error in rule";
        case ERROR_SCAN_TIMEOUT: return "Timeouted during scan";
        case ERROR_CALLBACK_ERROR: return "Callback returned an error";
        case ERROR_TOO_MANY_MATCHES: return "Too many matches";
        case ERROR_INTERNAL_FATAL_ERROR: return "Internal fatal error";
        default: return "Unknown Yara error";
    }
}

namespace {

// ---- The library's set-up, counted ---------------------------------------------

std::mutex& yara_library_mutex() {
    static std::mutex m;
    return m;
}
std::size_t yara_holds = 0;  // guarded by yara_library_mutex()

// One count of the library's set-up.
class LibraryHold {
public:
    [[nodiscard]] static std::expected<LibraryHold, int> acquire() {
        std::lock_guard guard(yara_library_mutex());
        const int result = yr_initialize();
        if (result != ERROR_SUCCESS) return std::unexpected(result);
        ++yara_holds;
        return LibraryHold(true);
    }
    LibraryHold(LibraryHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    LibraryHold& operator=(LibraryHold&&) = delete;
    LibraryHold(const LibraryHold&) = delete;
    ~LibraryHold() {
        if (!held_) return;
        std::lock_guard guard(yara_library_mutex());
        yr_finalize();
        --yara_holds;
    }

private:
    explicit LibraryHold(bool held) : held_(held) {}
    bool held_;
};

}  // namespace

std::size_t library_holds() {
    std::lock_guard guard(yara_library_mutex());
    return yara_holds;
}

// ---- Compiled rules -------------------------------------------------------------

struct CompiledRules::Impl {
    Impl(LibraryHold h, YR_RULES* r, bool include) : hold(std::move(h)), rules(r), used_include(include) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { yr_rules_destroy(rules); }  // before the hold goes

    LibraryHold hold;
    YR_RULES* rules;
    bool used_include;
};

CompiledRules::CompiledRules(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledRules::~CompiledRules() = default;

std::size_t CompiledRules::arena_bytes() const noexcept {
    const YR_ARENA* arena = impl_->rules->arena;
    std::size_t bytes = 0;
    for (std::uint32_t i = 0; i < arena->num_buffers && i < YR_MAX_ARENA_BUFFERS; ++i) bytes += arena->buffers[i].size;
    return bytes;
}

bool CompiledRules::used_include() const noexcept { return impl_->used_include; }

namespace {

// What the compiler's callbacks share while one source compiles.
struct CompileContext {
    Includes includes = Includes::Allowed;
    YR_COMPILER* compiler = nullptr;
    std::string messages;
    // The library's own text for an include our callback refused in its
    // place (see yara_include); replaces the refusal's message.
    const char* refusal_text = nullptr;
    bool used_include = false;
    bool out_of_memory = false;
};

constexpr std::string_view INCLUDE_REFUSED = "callback failed to provide include resource";

void yara_compiler_message(int level, const char* file_name, int line, const YR_RULE*, const char* message,
                           void* user_data) {
    auto* context = static_cast<CompileContext*>(user_data);
    try {
        std::string line_text = "Compile ";
        line_text += level == YARA_ERROR_LEVEL_WARNING ? "warning" : "error";
        line_text += ' ';
        if (file_name != nullptr) {
            line_text += "in ";
            line_text += file_name;
            line_text += ' ';
        }
        line_text += "at line " + std::to_string(line) + ": ";
        const std::string_view text = message != nullptr ? message : "";
        if (context->refusal_text != nullptr && text.starts_with(INCLUDE_REFUSED)) {
            line_text += std::exchange(context->refusal_text, nullptr);
        } else {
            line_text += text;
        }
        line_text += '\n';
        context->messages += line_text;
    } catch (const std::bad_alloc&) {
        context->out_of_memory = true;
    }
}

// The path an include names: absolute names as written, relative ones in the
// including file's directory, or the working directory for the top source.
std::string yara_include_path(const char* name, const char* including_file) {
    std::string path = name;
    if (path.starts_with('/') || including_file == nullptr) return path;
    const std::string_view including(including_file);
    const auto slash = including.rfind('/');
    if (slash == std::string_view::npos) return path;
    return std::string(including.substr(0, slash + 1)) + path;
}

// Our include callback: the text of the named file (regular files only, at
// most YARA_READ_LIMIT bytes, no zero byte), or null, which the library
// reports as "callback failed to provide include resource: <name>".
const char* yara_include(const char* include_name, const char* calling_file, const char*, void* user_data) {
    auto* context = static_cast<CompileContext*>(user_data);
    context->used_include = true;
    if (context->includes == Includes::Refused || include_name == nullptr) return nullptr;
    // The library refuses a name already being included, and a chain deeper
    // than its limit, after our callback has answered; on that path it
    // leaks its lexer buffers (4.2.3). Refused here instead, with its texts.
    const YR_COMPILER* compiler = context->compiler;
    for (int i = 0; compiler != nullptr && i < compiler->file_name_stack_ptr; ++i) {
        if (std::strcmp(compiler->file_name_stack[i], include_name) == 0) {
            context->refusal_text = "includes circular reference";
            return nullptr;
        }
    }
    if (compiler != nullptr && compiler->file_name_stack_ptr >= YR_MAX_INCLUDE_DEPTH) {
        context->refusal_text = "includes depth exceeded";
        return nullptr;
    }
    try {
        const auto text = support::read_host_file(yara_include_path(include_name, calling_file), YARA_READ_LIMIT);
        if (!text || text->find('\0') != std::string::npos) return nullptr;
        auto* copy = static_cast<char*>(std::malloc(text->size() + 1));
        if (copy == nullptr) {
            context->out_of_memory = true;
            return nullptr;
        }
        std::memcpy(copy, text->data(), text->size());
        copy[text->size()] = '\0';
        return copy;
    } catch (const std::bad_alloc&) {
        context->out_of_memory = true;
        return nullptr;
    }
}

void yara_include_free(const char* text, void*) { std::free(const_cast<char*>(text)); }

// Destroys a compiler on every path out.
struct CompilerGuard {
    YR_COMPILER* compiler = nullptr;
    ~CompilerGuard() {
        if (compiler != nullptr) yr_compiler_destroy(compiler);
    }
};

}  // namespace

std::expected<std::unique_ptr<CompiledRules>, std::string> compile_rules(std::string_view source,
                                                                         Includes includes) {
    if (const auto zero = source.find('\0'); zero != std::string_view::npos) {
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + zero, '\n'));
        return std::unexpected("Compile error at line " + std::to_string(line) + ": zero byte in rule text\n");
    }
    const std::string text(source);  // the library wants a terminated string
    auto hold = LibraryHold::acquire();
    if (!hold) return std::unexpected(std::string(result_text(hold.error())));

    CompileContext context;
    context.includes = includes;
    YR_RULES* rules = nullptr;
    {
        CompilerGuard guard;
        if (const int r = yr_compiler_create(&guard.compiler); r != ERROR_SUCCESS) {
            return std::unexpected(std::string(result_text(r)));
        }
        context.compiler = guard.compiler;
        yr_compiler_set_callback(guard.compiler, yara_compiler_message, &context);
        yr_compiler_set_include_callback(guard.compiler, yara_include, yara_include_free, &context);
        const int errors = yr_compiler_add_string(guard.compiler, text.c_str(), nullptr);
        if (context.out_of_memory) throw std::bad_alloc();
        if (errors > 0) return std::unexpected(std::move(context.messages));
        if (const int r = yr_compiler_get_rules(guard.compiler, &rules); r != ERROR_SUCCESS) {
            return std::unexpected(std::string(result_text(r)));
        }
    }
    auto impl = std::make_unique<CompiledRules::Impl>(std::move(*hold), rules, context.used_include);
    return std::make_unique<CompiledRules>(std::move(impl));
}

// ---- Scans ---------------------------------------------------------------------

namespace {

struct ScanContext {
    MatchList matches;
    bool out_of_memory = false;
};

int yara_scan_report(YR_SCAN_CONTEXT*, int message, void* message_data, void* user_data) {
    if (message != CALLBACK_MSG_RULE_MATCHING) return CALLBACK_CONTINUE;
    auto* context = static_cast<ScanContext*>(user_data);
    try {
        context->matches.emplace_back(static_cast<const YR_RULE*>(message_data)->identifier);
    } catch (const std::bad_alloc&) {
        context->out_of_memory = true;
        return CALLBACK_ERROR;
    }
    return CALLBACK_CONTINUE;
}

// The library takes whole seconds; a part of one counts as one (0 would mean
// no time-out at all).
int yara_timeout_seconds(std::chrono::milliseconds timeout) {
    const auto ms = std::max<std::int64_t>(timeout.count(), 1);
    const auto seconds = (ms + 999) / 1000;
    return static_cast<int>(std::min<std::int64_t>(seconds, std::numeric_limits<int>::max()));
}

std::expected<MatchList, ScanError> yara_scan_outcome(int result, ScanContext& context) {
    if (context.out_of_memory) throw std::bad_alloc();
    if (result != ERROR_SUCCESS) return std::unexpected(ScanError{std::string(result_text(result))});
    return std::move(context.matches);
}

// Descriptor scans, one at a time in the process (see the header). The wait
// looks at the stop now and then.
std::timed_mutex& yara_file_scan_mutex() {
    static std::timed_mutex m;
    return m;
}
constexpr std::chrono::milliseconds FILE_SCAN_WAIT_STEP{20};

ScanError yara_map_error() { return ScanError{std::string(result_text(ERROR_COULD_NOT_MAP_FILE))}; }

}  // namespace

std::expected<MatchList, ScanError> scan_file(const CompiledRules& rules, const std::string& path,
                                              std::chrono::milliseconds timeout, const StopRequested& stop) {
    auto file = support::open_host_file(path);
    if (!file) {
        // The directory refusal at the stat stands for the library's own answer.
        if (file.error().raw_os_error() == EISDIR) {
            return std::unexpected(ScanError{std::string(result_text(ERROR_COULD_NOT_OPEN_FILE))});
        }
        return std::unexpected(ScanError{"Error while opening scan file: " + file.error().display()});
    }
    ScanContext context;
    YR_RULES* yr = rules.impl().rules;
    const int seconds = yara_timeout_seconds(timeout);
    const auto size = static_cast<std::uint64_t>(file->status().st_size);
    if (size == 0) {
        // procfs and the like report 0: read what is there. Our own buffer,
        // so no fault handlers are wanted (and no lock).
        std::string data;
        if (!file->read_to_end(data, YARA_READ_LIMIT)) return std::unexpected(yara_map_error());
        const int result = yr_rules_scan_mem(yr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                             SCAN_FLAGS_NO_TRYCATCH, yara_scan_report, &context, seconds);
        return yara_scan_outcome(result, context);
    }
    // The library would cut the size to size_t and scan a prefix.
    if (size > std::numeric_limits<std::size_t>::max()) return std::unexpected(yara_map_error());

    std::unique_lock lock(yara_file_scan_mutex(), std::defer_lock);
    while (!lock.try_lock_for(FILE_SCAN_WAIT_STEP)) {
        if (stop && stop()) return std::unexpected(ScanError{{}, true});
    }
    const int result = yr_rules_scan_fd(yr, file->fd(), 0, yara_scan_report, &context, seconds);
    lock.unlock();
    return yara_scan_outcome(result, context);
}

namespace {

// The blocks of a process scan: regions in maps order, cut at
// PROCESS_BLOCK_SIZE. `first` and `next` only hand out descriptors (the
// library calls `first` again while conditions read integers at addresses);
// all reading happens in `fetch`.
class YaraBlockCursor {
public:
    YaraBlockCursor(ProcessMemory& memory, std::chrono::steady_clock::time_point deadline, const StopRequested& stop)
        : memory_(memory), regions_(memory.regions()), deadline_(deadline), stop_(stop) {
        iterator_.context = this;
        iterator_.first = &YaraBlockCursor::first;
        iterator_.next = &YaraBlockCursor::next;
        iterator_.file_size = nullptr;  // filesize is undefined in a process scan
        iterator_.last_error = ERROR_SUCCESS;
        block_.context = this;
        block_.fetch_data = &YaraBlockCursor::fetch;
    }
    YaraBlockCursor(const YaraBlockCursor&) = delete;
    YaraBlockCursor& operator=(const YaraBlockCursor&) = delete;

    YR_MEMORY_BLOCK_ITERATOR* iterator() { return &iterator_; }
    bool stopped() const { return stopped_; }

private:
    static constexpr std::uint64_t UNREADABLE_FROM = std::uint64_t{1} << 63;

    static YaraBlockCursor& of(YR_MEMORY_BLOCK_ITERATOR* it) { return *static_cast<YaraBlockCursor*>(it->context); }

    static YR_MEMORY_BLOCK* first(YR_MEMORY_BLOCK_ITERATOR* it) {
        YaraBlockCursor& self = of(it);
        it->last_error = ERROR_SUCCESS;
        if (self.regions_.empty()) {
            // A kernel thread or a zombie: the library's own answer.
            it->last_error = ERROR_COULD_NOT_READ_PROCESS_MEMORY;
            return nullptr;
        }
        self.region_ = 0;
        self.base_ = self.regions_[0].start;
        return self.current();
    }

    static YR_MEMORY_BLOCK* next(YR_MEMORY_BLOCK_ITERATOR* it) {
        YaraBlockCursor& self = of(it);
        if (self.region_ >= self.regions_.size()) return nullptr;
        self.base_ += self.block_.size;
        return self.current();
    }

    static const std::uint8_t* fetch(YR_MEMORY_BLOCK* block) {
        auto* self = static_cast<YaraBlockCursor*>(block->context);
        if (self->region_ >= self->regions_.size()) return nullptr;
        return self->memory_.read_block(self->regions_[self->region_], block->base, block->size);
    }

    // The block at the cursor (moving past finished regions and those at or
    // above 2^63), after the stop and the deadline; null at the end.
    YR_MEMORY_BLOCK* current() {
        if (stop_ && stop_()) {
            stopped_ = true;
            return finish(ERROR_SCAN_TIMEOUT);  // ends the scan; the caller raises the stop
        }
        if (std::chrono::steady_clock::now() >= deadline_) return finish(ERROR_SCAN_TIMEOUT);
        while (region_ < regions_.size()) {
            const MemoryRegion& region = regions_[region_];
            if (base_ < region.end && base_ < UNREADABLE_FROM) {
                block_.base = base_;
                block_.size = static_cast<std::size_t>(std::min(region.end - base_, PROCESS_BLOCK_SIZE));
                return &block_;
            }
            if (++region_ < regions_.size()) base_ = regions_[region_].start;
        }
        return nullptr;
    }

    YR_MEMORY_BLOCK* finish(int error) {
        iterator_.last_error = error;
        region_ = regions_.size();
        return nullptr;
    }

    ProcessMemory& memory_;
    const std::vector<MemoryRegion>& regions_;
    std::chrono::steady_clock::time_point deadline_;
    const StopRequested& stop_;
    std::size_t region_ = 0;
    std::uint64_t base_ = 0;
    bool stopped_ = false;
    YR_MEMORY_BLOCK_ITERATOR iterator_{};
    YR_MEMORY_BLOCK block_{};
};

}  // namespace

std::expected<MatchList, ScanError> scan_memory(const CompiledRules& rules, ProcessMemory& memory,
                                                std::chrono::milliseconds timeout, const StopRequested& stop) {
    YaraBlockCursor cursor(memory, std::chrono::steady_clock::now() + timeout, stop);
    ScanContext context;
    // The blocks are our own buffers: no fault handlers, no lock.
    const int result =
        yr_rules_scan_mem_blocks(rules.impl().rules, cursor.iterator(), SCAN_FLAGS_PROCESS_MEMORY | SCAN_FLAGS_NO_TRYCATCH,
                                 yara_scan_report, &context, yara_timeout_seconds(timeout));
    if (cursor.stopped()) return std::unexpected(ScanError{{}, true});
    return yara_scan_outcome(result, context);
}

std::expected<MatchList, ScanError> scan_process(const CompiledRules& rules, const support::HostRoot& root,
                                                 std::int32_t pid, std::chrono::milliseconds timeout,
                                                 const StopRequested& stop) {
    auto memory = ProcessMemory::attach(root, pid);
    if (!memory) return std::unexpected(ScanError{std::string(result_text(ERROR_COULD_NOT_ATTACH_TO_PROCESS))});
    return scan_memory(rules, *memory, timeout, stop);
}

}  // namespace response::yara
