// The isolator's allow-rule reader, and the address texts beside it. Any
// input is read as a rule, giving a rule or one of the four fault texts,
// each consistent with the input's parts; read as an address, what reads
// comes back from its text unchanged and, where glibc writes no dotted
// tail, as glibc's inet_ntop writes it.
#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "response/env/net.hpp"
#include "response/isolate.hpp"

namespace {

using response::env::net::address_text;
using response::env::net::IpAddress;
using response::env::net::parse_address;
using response::isolate::AllowRule;

// The port part read another way: '+' then digits, by from_chars.
bool port_is(std::string_view text, std::uint16_t port) {
    if (text.starts_with('+')) text.remove_prefix(1);
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.starts_with('-') && value == port;
}

void check_rule(std::string_view input) {
    const std::size_t colon = input.find(':');
    const std::string_view first = input.substr(0, colon);
    const std::string_view rest = colon == std::string_view::npos ? std::string_view() : input.substr(colon + 1);
    const std::string_view second = rest.substr(0, rest.find(':'));
    const auto rule = response::isolate::read_allow_rule(input);
    if (rule) {
        if (const auto* ip = std::get_if<AllowRule::Ip>(&rule->value)) {
            if (colon != std::string_view::npos || parse_address(first) != ip->address) std::abort();
        } else if (const auto* ip_port = std::get_if<AllowRule::IpPort>(&rule->value)) {
            if (colon == std::string_view::npos || parse_address(first) != ip_port->address) std::abort();
            if (!port_is(second, ip_port->port)) std::abort();
        } else {
            const auto& any = std::get<AllowRule::AnyIpPort>(rule->value);
            if (first != "*" || colon == std::string_view::npos || !port_is(second, any.port)) std::abort();
        }
        return;
    }
    const std::string_view e = rule.error();
    if (e == response::isolate::INVALID_ADDRESS) {
        // Refused addresses do not read; "*" with a port is never one.
        if (parse_address(first) || (first == "*" && colon != std::string_view::npos)) std::abort();
        return;
    }
    const bool port_fault = e == response::isolate::EMPTY_PORT || e == response::isolate::INVALID_DIGIT ||
                            e == response::isolate::PORT_TOO_LARGE;
    if (!port_fault || colon == std::string_view::npos) std::abort();
    if (first != "*" && !parse_address(first)) std::abort();  // the address is read first
    if ((e == response::isolate::EMPTY_PORT) != second.empty()) std::abort();
}

void check_address(std::string_view input) {
    const auto address = parse_address(input);
    if (!address) return;
    const std::string text = address_text(*address);
    if (parse_address(text) != address) std::abort();
    char glibc[INET6_ADDRSTRLEN] = {};
    const int family = address->family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    if (::inet_ntop(family, address->bytes.data(), glibc, sizeof glibc) == nullptr) std::abort();
    const std::string theirs = glibc;
    if (family == AF_INET6 && theirs.find('.') != std::string::npos) {
        // glibc's dotted tails: only the IPv4-mapped one is kept.
        if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) {
            if (text != theirs) std::abort();
        } else if (text.find('.') != std::string::npos) {
            std::abort();
        }
        return;
    }
    if (text != theirs) std::abort();
}

}  // namespace

ZORV_FUZZ_TARGET(allow_rule)(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = zorv::fuzz::as_text(data, size);
    check_rule(input);
    check_address(input);
    return 0;
}
