#pragma once
// I/O errors: an errno from the system, or one of our own refusals.
//
// display(): for an OS error, the system's locale-independent message and
// " (os error N)", e.g. "No such file or directory (os error 2)"; for our own
// refusals the message alone ("Not a regular file").
// debug(): `Os { code: 2, kind: NotFound, message: "No such file or directory" }`
// or `Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }`.
#include <optional>
#include <string>

#include "support/error.hpp"

namespace support {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
public:
    // From an errno value.
    static IoError from_errno(int code);
    // From the current errno.
    static IoError last_os_error();
    // Our own refusal with its message.
    static IoError custom(IoErrorKind kind, std::string message);

    // Common refusals.
    static IoError not_regular_file();   // "Not a regular file"
    static IoError invalid_utf8();       // "stream did not contain valid UTF-8"
    static IoError out_of_memory();      // "out of memory" (kind OutOfMemory)
    static IoError nul_in_path();        // "path contains a NUL byte" (kind InvalidInput)

    std::optional<int> raw_os_error() const { return code_ ? std::optional<int>(code_) : std::nullopt; }
    IoErrorKind kind() const { return kind_; }

    std::string display() const;
    std::string debug() const;
    std::optional<BoxedError> source() const { return std::nullopt; }

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(int code, IoErrorKind kind, std::string message)
        : code_(code), kind_(kind), message_(std::move(message)) {}
    int code_ = 0;  // 0 for our own refusals
    IoErrorKind kind_ = IoErrorKind::Other;
    std::string message_;
};

// The locale-independent text of an errno value ("No such file or directory").
std::string errno_message(int code);

}  // namespace support
