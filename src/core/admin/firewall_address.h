#pragma once

// One reader of "address" and "address/prefix" (an IPv4 prefix may also be a
// dotted mask, as iptables prints a mask that is no prefix), for every check
// of the firewall: what a user types, what a listing holds, what a
// connection comes from.

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace tv::firewall {

struct Network {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    std::array<unsigned char, 16> mask{};  // all ones for a single address

    // Whether `address` (a single address) lies in this network; false for
    // the other family.
    bool contains(const Network& address) const;
    bool is_any() const;  // 0.0.0.0/0, ::/0
};

// Nothing for text that is not one address with an optional prefix length
// (0-32, 0-128; digits only) or IPv4 dotted mask: no blanks, no NUL, nothing
// after it.
std::optional<Network> parse_network(QStringView text);
// A single address (no prefix), with a link-local zone ("%eth0") cut and an
// IPv4-mapped IPv6 address read as the IPv4 one.
std::optional<Network> parse_address(QStringView text);

}  // namespace tv::firewall
