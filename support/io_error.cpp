/*
 * Builds IoError values and turns them into text. An error carries either an errno code, whose
 * text is looked up when shown, or code 0 with its own message; display() and debug() branch on
 * that code. The kind is fixed at construction, derived from the errno or given by the caller.
 */
#include "support/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace support {

namespace {

// Codes not listed become Uncategorized, among them EISDIR, so callers that need to tell those
// apart must use raw_os_error(). InvalidData, WriteZero, UnexpectedEof and Other never come from
// an errno here.
IoErrorKind kind_of(int code) {
    switch (code) {
        case ENOENT: return IoErrorKind::NotFound;
        case EPERM:
        case EACCES: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Uncategorized;
    }
}

}  // namespace

// These names become part of debug() text, so changing one changes that output.
std::string_view io_error_kind_name(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound: return "NotFound";
        case IoErrorKind::PermissionDenied: return "PermissionDenied";
        case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
        case IoErrorKind::ConnectionReset: return "ConnectionReset";
        case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
        case IoErrorKind::NotConnected: return "NotConnected";
        case IoErrorKind::AddrInUse: return "AddrInUse";
        case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
        case IoErrorKind::BrokenPipe: return "BrokenPipe";
        case IoErrorKind::AlreadyExists: return "AlreadyExists";
        case IoErrorKind::WouldBlock: return "WouldBlock";
        case IoErrorKind::InvalidInput: return "InvalidInput";
        case IoErrorKind::InvalidData: return "InvalidData";
        case IoErrorKind::TimedOut: return "TimedOut";
        case IoErrorKind::WriteZero: return "WriteZero";
        case IoErrorKind::Interrupted: return "Interrupted";
        case IoErrorKind::Unsupported: return "Unsupported";
        case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
        case IoErrorKind::OutOfMemory: return "OutOfMemory";
        case IoErrorKind::Other: return "Other";
        case IoErrorKind::Uncategorized: return "Uncategorized";
    }
    // Reached only by a value outside the enumeration.
    return "Other";
}

std::string errno_message(int code) {
    // strerrordesc_np gives the English text whatever the locale.
    if (const char* text = strerrordesc_np(code)) return text;
    // The lookup gives null for a number it doesn't know: 9999 becomes "Unknown error 9999".
    return fmt::format("Unknown error {}", code);
}

// Stores no message, so equality between two such errors rests on the code and the kind it
// implies.
IoError IoError::from_errno(int code) { return IoError(code, kind_of(code), {}); }

// Call it straight after the failing call: a later library call may change errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// Code 0 marks the error as not from the system, which makes raw_os_error() empty and display()
// print the message alone.
IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError(0, kind, std::move(message)); }

IoError IoError::not_regular_file() { return custom(IoErrorKind::InvalidInput, "Not a regular file"); }

IoError IoError::invalid_utf8() { return custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"); }

// Shares its kind with ENOMEM but has no code, so it compares unequal to the system's error and
// shows no "(os error N)".
IoError IoError::out_of_memory() { return custom(IoErrorKind::OutOfMemory, "out of memory"); }

IoError IoError::nul_in_path() { return custom(IoErrorKind::InvalidInput, "path contains a NUL byte"); }

std::string IoError::display() const {
    if (code_ != 0) return fmt::format("{} (os error {})", errno_message(code_), code_);
    return message_;
}

std::string IoError::debug() const {
    if (code_ != 0) {
        // Doubled braces are fmt's escape for a single literal brace.
        return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, io_error_kind_name(kind_),
                           debug_quote(errno_message(code_)));
    }
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
}

}  // namespace support
