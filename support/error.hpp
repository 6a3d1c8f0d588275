#pragma once
// Error style shared by every module.
//
// Each module declares its own error type (usually a class over a variant
// enumeration) that satisfies `support::ErrorType`:
//   std::string display() const;            // fixed English text (may embed the payload's text)
//   std::string debug() const;              // variant name, payload's debug form in parentheses
//   std::optional<BoxedError> source() const; // the cause, when there is one
// `BoxedError` erases the type where a caller only needs to show or chain it.
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace support {

class BoxedError;

template <class E>
concept ErrorType = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
    { e.debug() } -> std::convertible_to<std::string>;
    { e.source() } -> std::same_as<std::optional<BoxedError>>;
};

// A shared, immutable, type-erased error. Copies share the same error.
class BoxedError {
public:
    template <class E>
        requires(ErrorType<E> && !std::same_as<std::remove_cvref_t<E>, BoxedError>)
    BoxedError(E error)  // NOLINT(google-explicit-constructor): boxing is meant to be implicit
        : impl_(std::make_shared<Model<E>>(std::move(error))) {}

    // A plain message with no type of its own (display = debug-quoted text's content).
    static BoxedError message(std::string text);

    std::string display() const { return impl_->display(); }
    std::string debug() const { return impl_->debug(); }
    std::optional<BoxedError> source() const { return impl_->source(); }
    // Alias kept for callers that speak of the error's text.
    std::string to_string() const { return display(); }

    template <class E>
    const E* downcast() const {
        if (impl_->type() != typeid(E)) return nullptr;
        return static_cast<const E*>(impl_->get());
    }
    template <class E>
    bool is() const { return downcast<E>() != nullptr; }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual std::string display() const = 0;
        virtual std::string debug() const = 0;
        virtual std::optional<BoxedError> source() const = 0;
        virtual const std::type_info& type() const = 0;
        virtual const void* get() const = 0;
    };
    template <class E>
    struct Model final : Concept {
        explicit Model(E e) : error(std::move(e)) {}
        std::string display() const override { return error.display(); }
        std::string debug() const override { return error.debug(); }
        std::optional<BoxedError> source() const override { return error.source(); }
        const std::type_info& type() const override { return typeid(E); }
        const void* get() const override { return &error; }
        E error;
    };
    std::shared_ptr<const Concept> impl_;
};

// A message-only error: display is the text, debug is the text debug-quoted.
struct MessageError {
    std::string text;
    std::string display() const { return text; }
    std::string debug() const;
    std::optional<BoxedError> source() const { return std::nullopt; }
};

inline BoxedError BoxedError::message(std::string text) { return BoxedError(MessageError{std::move(text)}); }

// Debug form of a carried text: in double quotes, '"' and '\' escaped,
// \n \r \t \0 as such, other control characters (C0, DEL, C1) as \u{XX}
// (lower-case hex, no padding). Invalid UTF-8 bytes are shown as \x{XX}.
std::string debug_quote(std::string_view text);

// Debug form of an optional text: Some("...") with the text as
// `debug_quote` writes it, or None.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace support
