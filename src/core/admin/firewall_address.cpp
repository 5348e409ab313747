/*
 * Turns address text into a family flag, address bytes and a mask, and tests one address against
 * another's mask. parse_network reads the part before the slash, which settles the family, then
 * fills the mask from a prefix length, a dotted mask or, with neither, the full width.
 * parse_address trims its text first and hands the rest to parse_network. IPv4 uses only the first
 * four bytes of each array.
 */
#include "core/admin/firewall_address.h"

#include <arpa/inet.h>

namespace tv::firewall {

namespace {

bool read_address(QStringView text, Network& n) {
    // inet_pton stops at a NUL, so anything after one would go unnoticed; 45 characters is the
    // longest form of an IPv6 address.
    if (text.isEmpty() || text.size() > 45 || text.contains(QChar(u'\0'))) return false;
    const QByteArray a = text.toLatin1();
    if (inet_pton(AF_INET, a.constData(), n.bytes.data()) == 1) {
        n.v6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, a.constData(), n.bytes.data()) == 1) {
        n.v6 = true;
        return true;
    }
    return false;
}

// Fills each byte from its highest bit down: 20 bits give ff ff f0 and zeros after.
void set_prefix(Network& n, int bits) {
    n.mask.fill(0);
    for (int i = 0; i < bits; ++i)
        n.mask[size_t(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
}

}  // namespace

bool Network::contains(const Network& address) const {
    if (address.v6 != v6) return false;
    const size_t n = v6 ? 16 : 4;
    for (size_t i = 0; i < n; ++i) {
        if ((address.bytes[i] & mask[i]) != (bytes[i] & mask[i])) return false;
    }
    return true;
}

bool Network::is_any() const {
    const size_t n = v6 ? 16 : 4;
    for (size_t i = 0; i < n; ++i) {
        if (mask[i] != 0) return false;
    }
    return true;
}

std::optional<Network> parse_network(QStringView text) {
    Network n;
    const qsizetype slash = text.indexOf(u'/');
    if (!read_address(slash < 0 ? text : text.left(slash), n)) return std::nullopt;
    const int max = n.v6 ? 128 : 32;
    if (slash < 0) {
        set_prefix(n, max);
        return n;
    }
    const QStringView prefix = text.mid(slash + 1);
    bool digits = !prefix.isEmpty() && prefix.size() <= 3;
    for (QChar c : prefix)
        digits = digits && c >= u'0' && c <= u'9';
    if (digits) {
        // Three digits at most cannot overflow toInt, and 999 still fails against max.
        const int bits = prefix.toInt();
        if (bits > max) return std::nullopt;
        set_prefix(n, bits);
        return n;
    }
    // iptables -S writes a mask that is no prefix as a dotted mask.
    Network mask;
    if (n.v6 || !read_address(prefix, mask) || mask.v6) return std::nullopt;
    n.mask = mask.bytes;
    return n;
}

std::optional<Network> parse_address(QStringView text) {
    const qsizetype zone = text.indexOf(u'%');
    if (zone >= 0) text = text.left(zone);
    if (text.startsWith(u"::ffff:", Qt::CaseInsensitive) && text.contains(u'.')) text = text.mid(7);
    if (text.contains(u'/')) return std::nullopt;
    return parse_network(text);
}

}  // namespace tv::firewall
