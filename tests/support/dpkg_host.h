#pragma once

// This machine's dpkg, which the package tests install into through the
// loopback sshd: what is installed, and putting it back as it was.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace tv::test {

// The installed version of a package, or empty.
inline QString installed_version(const QString& name) {
    QProcess p;
    p.start("dpkg-query", {"-W", "-f=${db:Status-Abbrev}|${Version}", name});
    p.waitForFinished(20000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    return out.startsWith("ii") ? out.section('|', 1) : QString();
}

// Runs a command for at most 60 s, its output dropped.
inline void quietly(const QStringList& command) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start("timeout", QStringList{"60"} + command);
    p.waitForFinished(70000);
}

// Finishes a half-done run and purges the packages.
inline void dpkg_cleanup(const QStringList& names) {
    quietly({"dpkg", "--configure", "-a"});
    quietly(QStringList{"dpkg", "--purge", "--force-remove-reinstreq"} + names);
}

}  // namespace tv::test
