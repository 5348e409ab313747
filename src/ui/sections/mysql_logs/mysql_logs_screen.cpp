/*
 * Finds the log files of a MySQL server, lists them and tails the chosen one. A ready session
 * starts a background search, whose result is flattened into listed_ while the source list is
 * filled in step with it. An entry's data is its index in listed_, or SOURCE_OTHER for a typed
 * path, so the two must change together. After a search _on_source_changed presets the sudo box
 * and the status, and only then does _reload read the controls and start a worker.
 */
#include "ui/sections/mysql_logs/mysql_logs_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cmath>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/section_hub.h"

namespace tv {

MySQLLogsScreen::MySQLLogsScreen(QWidget* parent)
    : LogViewPage([](QStringView line) { return mysql_logs::classify(line); }, parent) {
    init_content();
}

// Null when there is no stream or it is not a tail worker.
mysql_logs::LogTailWorker* MySQLLogsScreen::tail() const {
    return qobject_cast<mysql_logs::LogTailWorker*>(stream());
}

QWidget* MySQLLogsScreen::build_content() {
    static const Form form{"mysqllogs.title",
                           "mysqllogs.rescan",
                           "search",
                           "mysqllogs.searching",
                           280,
                           "mysqllogs.custom_placeholder",
                           "mysqllogs.follow",
                           "mysqllogs.follow_hint",
                           "mysqllogs.use_sudo",
                           "mysqllogs.use_sudo_hint",
                           true,
                           "mysqllogs.filter_placeholder"};
    return build_log_page(form);
}

void MySQLLogsScreen::on_session_ready() {
    _discover();
}

void MySQLLogsScreen::_discover() {
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    status_->setText(i18n::tr("mysqllogs.searching"));
    // Both callbacks turn the button on again; until then it cannot start another search.
    rescan_->setEnabled(false);
    // The search holds its own shared pointer to the session and does not touch the page.
    discovery_pool()->run([current] { return mysql_logs::discover(*current); },
                          [this](const mysql_logs::Discovery& d) { _on_discovered(d); },
                          [this](const QString& message) { _on_discover_failed(message); });
}

// The list and listed_ are left from the last successful search, so its files can still be opened.
void MySQLLogsScreen::_on_discover_failed(const QString& message) {
    rescan_->setEnabled(true);
    status_->setText(i18n::tr("mysqllogs.search_failed", {{"error", message}}));
}

void MySQLLogsScreen::_on_discovered(const mysql_logs::Discovery& discovery) {
    rescan_->setEnabled(true);
    _discovery = discovery;
    listed_.clear();
    {
        // Keeps index changes quiet while the list and listed_ are out of step; the handler is
        // called by hand afterwards.
        const QSignalBlocker block(sources_);
        sources_->clear();
        // Files are grouped in the order of LOG_KINDS, so the entry selected by default is the
        // first file of the first kind that has one.
        for (const mysql_logs::LogKind& kind : mysql_logs::LOG_KINDS) {
            for (const mysql_logs::LogFile& f : discovery.by_kind(QString::fromLatin1(kind.kind))) {
                // Any source other than the configuration is labelled as guessed.
                const bool configured = f.source == QLatin1String(mysql_logs::SOURCE_CONFIG);
                QString text =
                    i18n::tr(kind.label_key) + QStringLiteral(" — ") + f.path +
                    QStringLiteral("  (") +
                    i18n::tr(configured ? "mysqllogs.from_config" : "mysqllogs.guessed") + ')';
                if (!f.readable)
                    text += QStringLiteral("  ") + i18n::tr("mysqllogs.needs_sudo_mark");
                // The size before the push is the index this file is about to get: 0 for the
                // first, 1 for the second. Swapping the two lines would shift each entry by one.
                sources_->addItem(text, int(listed_.size()));
                listed_.push_back(f);
            }
        }
        sources_->addItem(i18n::tr("mysqllogs.custom"), SOURCE_OTHER);
        // With no files the only row is the typed path, so the last row is chosen.
        sources_->setCurrentIndex(listed_.empty() ? sources_->count() - 1 : 0);
    }
    _on_source_changed();
    // Comes after _on_source_changed, whose typed-path hint it replaces. The return skips _reload,
    // so a path still in the field is not opened by a search.
    if (listed_.empty()) {
        status_->setText(
            i18n::tr(discovery.mysql_present ? "mysqllogs.none_found" : "mysqllogs.no_mysql"));
        return;
    }
    _reload();
}

void MySQLLogsScreen::_on_source_changed() {
    const int index = sources_->currentIndex() < 0 ? SOURCE_OTHER : sources_->currentData().toInt();
    path_->setVisible(index == SOURCE_OTHER);
    // The negative case is tested before the cast to size_t. For a typed path the sudo box keeps
    // its state, as nothing is known about access.
    if (index < 0 || size_t(index) >= listed_.size()) {
        status_->setText(i18n::tr("mysqllogs.custom_hint"));
        return;
    }
    const mysql_logs::LogFile& f = listed_[size_t(index)];
    // Preset from the search: a file that could not be read starts with sudo ticked, whatever was
    // chosen for the previous one.
    sudo_->setChecked(!f.readable);
    status_->setText(i18n::tr(
        "mysqllogs.selected",
        {{"path", f.path},
         {"size", _fmt_size(f.size)},
         {"access", i18n::tr(f.readable ? "mysqllogs.readable" : "mysqllogs.not_readable")}}));
}

QString MySQLLogsScreen::_fmt_size(qint64 size) {
    return texts::whole_size_text(double(size));
}

// Needs a session but no finished search, so a typed path can be read even when the search failed.
void MySQLLogsScreen::_reload() {
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    const int index = sources_->currentIndex() < 0 ? SOURCE_OTHER : sources_->currentData().toInt();
    const QString path = index >= 0 && size_t(index) < listed_.size() ? listed_[size_t(index)].path
                                                                      : path_->text().trimmed();
    // Leaves before a worker is made, so a blank path does not disturb the running stream.
    if (path.isEmpty()) return;
    // Line count, follow and sudo are read once here; later changes count only from the next
    // reload.
    auto* tail = new mysql_logs::LogTailWorker(current, path, line_count_->value(),
                                               follow_->isChecked(), sudo_->isChecked(), this);
    if (index == SOURCE_OTHER) {
        // "No log file was found" and "type a path" stop being true once a
        // typed path shows its lines.
        connect(
            tail, &RemoteStreamWorker::lines_ready, this,
            [this, tail, path] {
                // A worker that has been replaced may still deliver lines, and its path must not
                // appear in the status.
                if (tail != stream()) return;
                const QString shown = status_->text();
                // Only these three messages are replaced, found by comparing the shown text with
                // their translations; any other status stays.
                for (const char* key :
                     {"mysqllogs.none_found", "mysqllogs.no_mysql", "mysqllogs.custom_hint"}) {
                    if (shown == i18n::tr(key)) {
                        status_->setText(i18n::tr("mysqllogs.reading_path", {{"path", path}}));
                        return;
                    }
                }
            },
            Qt::SingleShotConnection);
    }
    // Started after the connection is made, so the first lines are not missed.
    start_stream(tail);
}

SessionPage* make_mysql_logs_page(const SectionContext& context) {
    return new MySQLLogsScreen(context.parent);
}

}  // namespace tv
