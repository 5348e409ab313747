/*
 * Works out the per-user folder for the application's data and the paths below it. Each getter
 * goes through app_dir(), which picks the platform's base folder, creates it and sets its mode
 * before the path is returned, so a lookup touches the disk. File getters just append a name;
 * folder getters also create their folder.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <stdexcept>

namespace tv::config {
namespace {

// An unset variable and an empty one both give an empty text, so callers use their default for
// either.
QString env(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

QString base_dir() {
    const QString home = QDir::homePath();
#if defined(Q_OS_WIN)
    QString roaming = env("APPDATA");
    if (roaming.isEmpty()) roaming = home + "/AppData/Roaming";
    return roaming + "/" + APP_NAME;
#elif defined(Q_OS_MACOS)
    return home + "/Library/Application Support/" + APP_NAME;
#else
    QString xdg = env("XDG_CONFIG_HOME");
    // With no XDG_CONFIG_HOME and the home folder /home/u, the result is /home/u/.config/tervana.
    if (xdg.isEmpty()) xdg = home + "/.config";
    return xdg + "/" + QString(APP_NAME).toLower();
#endif
}

void make_dir(const QString& path) {
    if (!QDir().mkpath(path)) {
        throw std::runtime_error("cannot create folder " + path.toStdString());
    }
}

void set_private(const QString& path) {
    // A file system without Unix modes or a folder owned by someone else: ignored.
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

QString sub_dir(const char* name, bool private_mode) {
    const QString path = app_dir() + "/" + name;
    make_dir(path);
    if (private_mode) set_private(path);
    return path;
}

}  // namespace

QString app_dir() {
    const QString dir = base_dir();
    make_dir(dir);
    set_private(dir);
    return dir;
}

QString settings_path() {
    return app_dir() + "/settings.json";
}
QString connections_path() {
    return app_dir() + "/connections.json";
}
QString snippets_path() {
    return app_dir() + "/snippets.json";
}
QString vault_key_path() {
    return app_dir() + "/vault.key";
}

QString recordings_dir() {
    return sub_dir("recordings", true);
}
QString ai_backups_dir() {
    return sub_dir("ai_backups", true);
}
QString theme_cache_dir() {
    // This folder gets no mode of its own; the 0700 set on its parent is what limits access.
    return sub_dir("cache", false);
}

}  // namespace tv::config
