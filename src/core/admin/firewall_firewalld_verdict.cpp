#include "core/admin/firewall_verdict.h"

namespace tv::firewall {

Finding firewalld_verdict(const HeldRules& held, const Connection& via) {
    Finding f;
    if (!via.known()) {
        f.why = QString::fromLatin1(WHY_CONNECTION);
        return f;
    }
    // The zone configuration is not walked yet: not a pass.
    f.why = QString::fromLatin1(held.firewalld_read ? WHY_NOT_MODELLED : WHY_NOT_READ);
    f.rule = QStringLiteral("firewalld");
    return f;
}

}  // namespace tv::firewall
