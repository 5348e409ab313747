/*
 * Keeps at most one Qt translator installed for the process and swaps it on each call. The old one
 * is removed first, so a call that needs no translation or fails to load one leaves Qt's built-in
 * English.
 */
#include "app/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <memory>

#include "core/i18n.h"

namespace tv::app {

namespace {

// Holds ownership here because installTranslator does not take it.
std::unique_ptr<QTranslator>& installed() {
    static std::unique_ptr<QTranslator> translator;
    return translator;
}

}  // namespace

bool install_qt_translations(const std::string& code) {
    auto& current = installed();
    if (current) {
        QCoreApplication::removeTranslator(current.get());
        current.reset();
    }
    if (code == i18n::DEFAULT_LANGUAGE || i18n::strings(code).empty()) return true;
    auto translator = std::make_unique<QTranslator>();
    // "qt_<code>" bundles qtbase, where the dialog buttons live.
    if (!translator->load(QLocale(QString::fromStdString(code)), "qt", "_",
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        return false;
    }
    QCoreApplication::installTranslator(translator.get());
    // The move leaves the translator's address unchanged, so the pointer Qt holds stays valid.
    current = std::move(translator);
    return true;
}

}  // namespace tv::app
