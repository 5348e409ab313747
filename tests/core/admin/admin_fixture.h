#pragma once

// Replies of the probes and listings, built as the server prints them. The
// apt replies are real; those of dnf, yum, zypper, pacman and apk in the
// tables are hand-written after each tool's documented output, not recorded.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "core/admin/packages_profile.h"
#include "support/test_env.h"

namespace tv::test {

// The script inside a command made by the shared wrapper (sh's Base64 form).
inline QString decoded_script(const QString& command) {
    const qsizetype end = command.lastIndexOf('\'');
    const qsizetype start = command.lastIndexOf('\'', end - 1);
    return QString::fromUtf8(
        QByteArray::fromBase64(command.mid(start + 1, end - start - 1).toLatin1()));
}

// A profile of a manager as a probe would give it, for a non-root login with
// sudo unless `root`.
inline packages::ServerProfile profile(const char* manager, bool root = false) {
    packages::ServerProfile p;
    p.manager = manager;
    p.binary = QString(manager) == "apt" ? "apt-get" : manager;
    p.is_root = root;
    p.has_sudo_binary = true;
    return p;
}

}  // namespace tv::test
