/*
 * Finds the logs a server offers, lists them and streams the chosen one into the shared log page.
 * A ready session starts a background search; its result is kept in _discovery and fills the
 * source and unit lists. Then _on_source_changed sets the controls for the selected entry and
 * _reload turns them into a command for a new worker. That order matters, because _reload reads
 * the sudo box the first step sets. An entry's data is an index into _discovery->files or a
 * negative marker, so the list and _discovery have to be replaced together.
 */
#include "ui/sections/logs/logs_screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

// The content is set up in this constructor's body, where virtual calls already reach this class's
// overrides; from the base constructor they would not.
LogsScreen::LogsScreen(QWidget* parent)
    : LogViewPage([](QStringView line) { return syslog::classify(line); }, parent) {
    init_content();
}

// Null when no stream exists or the stream is of another worker type.
syslog::SystemLogWorker* LogsScreen::worker() const {
    return qobject_cast<syslog::SystemLogWorker*>(stream());
}

QWidget* LogsScreen::build_content() {
    static const Form form{
        "logs.title",      "syslog.rescan",         "list",          "syslog.searching",
        SOURCES_MIN_WIDTH, "logs.path_placeholder", "syslog.follow", "syslog.follow_hint",
        "syslog.use_sudo", "syslog.use_sudo_hint",  false,           "syslog.filter_placeholder"};
    const auto sources = [this](QWidget* page, QHBoxLayout* sources_row) {
        units_ = new QComboBox(page);
        // Sized for a service's usual name, not the longest one the server
        // has: those would push the row past the page; the list shows them whole.
        units_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        units_->setMinimumContentsLength(10);
        // The "all units" entry carries an empty string, which _build_command passes on as the
        // unit.
        units_->addItem(i18n::tr("syslog.unit_all"), QString());
        // Connected after the first entry is added: filling an empty combo box moves its index
        // from -1 to 0, which would otherwise call _reload while the page is still being built.
        connect(units_, &QComboBox::currentIndexChanged, this, &LogsScreen::_reload);
        sources_row->addWidget(units_);
        priorities_ = new QComboBox(page);
        // -1 means no level limit. _build_command turns only values from 0 up into a Priority.
        priorities_->addItem(i18n::tr("syslog.prio_all"), -1);
        for (const syslog::PriorityInfo& p : syslog::PRIORITIES)
            priorities_->addItem(i18n::tr(p.label_key), int(p.priority));
        // Room for "any level" in the language shown; a longer choice is
        // whole in the list and in the tooltip.
        priorities_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        priorities_->setMinimumContentsLength(int(i18n::tr("syslog.prio_all").size()));
        connect(priorities_, &QComboBox::currentTextChanged, priorities_,
                [box = priorities_](const QString& text) { box->setToolTip(plain_tooltip(text)); });
        connect(priorities_, &QComboBox::currentIndexChanged, this, &LogsScreen::_reload);
        sources_row->addWidget(priorities_);
    };
    const auto actions = [this](QWidget* page, QHBoxLayout* row) {
        boot_ = new QCheckBox(i18n::tr("syslog.current_boot"), page);
        boot_->setToolTip(i18n::tr("syslog.current_boot_hint"));
        connect(boot_, &QCheckBox::toggled, this, &LogsScreen::_reload);
        row->addWidget(boot_);
    };
    return build_log_page(form, sources, actions);
}

void LogsScreen::on_session_ready() {
    _discover();
}

void LogsScreen::_discover() {
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    status_->setText(i18n::tr("syslog.searching"));
    // Stays off until one of the two callbacks below turns it on again, so the button cannot start
    // a second search during the first. Both outcomes have to re-enable it.
    rescan_->setEnabled(false);
    // The search captures its own shared pointer and not the page, so the session stays alive for
    // it even if the page lets go of its own.
    discovery_pool()->run([current] { return syslog::discover(*current); },
                          [this](const syslog::Discovery& d) { _on_discovered(d); },
                          [this](const QString& message) {
                              rescan_->setEnabled(true);
                              status_->setText(i18n::tr("logs.error", {{"error", message}}));
                          });
}

void LogsScreen::_on_discovered(const syslog::Discovery& discovery) {
    rescan_->setEnabled(true);
    // Stored before the lists are filled, since the file entries are indices into this copy and
    // both _on_source_changed and _reload read it.
    _discovery = discovery;
    {
        // Clearing and refilling would emit index changes, and units_ is wired to _reload, which
        // would then run on half-filled lists. The priority list is left alone, so a chosen level
        // survives a rescan while the unit goes back to "all".
        const QSignalBlocker block_sources(sources_);
        const QSignalBlocker block_units(units_);
        sources_->clear();
        const QString mark = QStringLiteral("  ") + i18n::tr("syslog.needs_sudo_mark");
        if (discovery.has_journal()) {
            sources_->addItem(
                i18n::tr("logs.journalctl") + (discovery.journal_readable ? QString() : mark),
                SOURCE_JOURNAL);
        }
        // The data is the file's index, not its row. With a journal and two files, rows 0 to 3
        // carry -1, 0, 1 and -2, so the first file sits in row 1 with data 0.
        for (size_t i = 0; i < discovery.files.size(); ++i) {
            const syslog::LogFile& f = discovery.files[i];
            const QString label =
                f.label_key.isEmpty() ? f.path : i18n::tr(f.label_key.toStdString());
            sources_->addItem(
                label + QStringLiteral(" — ") + f.path + (f.readable ? QString() : mark), int(i));
        }
        sources_->addItem(i18n::tr("logs.other_path"), SOURCE_OTHER);
        units_->clear();
        units_->addItem(i18n::tr("syslog.unit_all"), QString());
        for (const QString& unit : discovery.units)
            units_->addItem(unit, unit);
        units_->setCurrentIndex(0);
        sources_->setCurrentIndex(-1);
    }
    // Only the typed-path entry is in the list here. The status is set after _on_source_changed,
    // which writes its own hint, and the early return means no stream is started.
    if (!discovery.has_journal() && discovery.files.empty()) {
        {
            const QSignalBlocker block(sources_);
            sources_->setCurrentIndex(sources_->count() - 1);
        }
        _on_source_changed();
        status_->setText(i18n::tr("syslog.nothing_found"));
        return;
    }
    {
        const QSignalBlocker block(sources_);
        // Row 0 is the journal when there is one, otherwise the first file found.
        sources_->setCurrentIndex(0);
    }
    _on_source_changed();
    _reload();
}

// With nothing selected the page behaves as if a typed path were chosen, so callers need no
// separate case for an empty selection.
int LogsScreen::source_kind() const {
    return sources_->currentIndex() < 0 ? SOURCE_OTHER : sources_->currentData().toInt();
}

// The chosen source shows whole, its sudo mark included: the unit and
// priority lists, sized for their usual entries, give way to it.
void LogsScreen::fit_source_list() {
    // Asks the style how wide a combo box must be around the current text, so the frame and arrow
    // are counted too. The result is worked out anew for each source: a width of 180 gives 240,
    // one of 310 gives 310, and a later short entry lets the list shrink again.
    QStyleOptionComboBox option;
    option.initFrom(sources_);
    option.currentText = sources_->currentText();
    const QFontMetrics fm = sources_->fontMetrics();
    const int width =
        sources_->style()
            ->sizeFromContents(QStyle::CT_ComboBox, &option,
                               QSize(fm.horizontalAdvance(option.currentText), fm.height()),
                               sources_)
            .width();
    sources_->setMinimumWidth(std::max(SOURCES_MIN_WIDTH, width));
}

void LogsScreen::_on_source_changed() {
    fit_source_list();
    const int kind = source_kind();
    const bool journal = kind == SOURCE_JOURNAL;
    path_->setVisible(kind == SOURCE_OTHER);
    // Unit, level and boot go only into the journal command; for files they would have no effect.
    units_->setEnabled(journal);
    priorities_->setEnabled(journal);
    boot_->setEnabled(journal);
    // Before the first search result there is nothing to say about access, so only the layout and
    // the enabled states are updated.
    if (!_discovery) return;
    if (journal) {
        // The sudo box is preset from what the search found, which replaces a choice made by hand
        // for the previous source.
        sudo_->setChecked(_discovery->journal_needs_sudo);
        status_->setText(i18n::tr(_discovery->journal_readable ? "syslog.journal_ready"
                                                               : "syslog.journal_denied"));
    } else if (kind >= 0 && size_t(kind) < _discovery->files.size()) {
        const syslog::LogFile& f = _discovery->files[size_t(kind)];
        sudo_->setChecked(!f.readable);
        status_->setText(i18n::tr(
            "syslog.file_selected",
            {{"path", f.path},
             {"access", i18n::tr(f.readable ? "mysqllogs.readable" : "mysqllogs.not_readable")}}));
    } else {
        // A typed path has no known access, so the sudo box keeps its state from the source
        // before.
        status_->setText(i18n::tr("syslog.custom_hint"));
    }
    // Has to follow the presets above: it unticks the box again where sudo cannot be used.
    _sync_sudo_availability();
}

void LogsScreen::_sync_sudo_availability() {
    if (!session() || !_discovery) return;
    if (syslog::can_use_sudo(*session(), *_discovery)) {
        sudo_->setEnabled(true);
        sudo_->setToolTip(i18n::tr("syslog.use_sudo_hint"));
    } else {
        sudo_->setChecked(false);
        sudo_->setEnabled(false);
        sudo_->setToolTip(i18n::tr("syslog.sudo_unavailable"));
    }
}

// Gives nothing only when a typed path is needed and the field is blank.
std::optional<QString> LogsScreen::_build_command() const {
    const int kind = source_kind();
    const int lines = line_count_->value();
    const bool follow = follow_->isChecked();
    if (kind == SOURCE_JOURNAL) {
        std::optional<syslog::Priority> priority;
        const int p = priorities_->currentData().toInt();
        if (p >= 0) priority = syslog::Priority(p);
        return syslog::journal_command(units_->currentData().toString(), lines, follow, priority,
                                       boot_->isChecked());
    }
    // An index that no longer fits the file list falls through to the typed path, as SOURCE_OTHER
    // does.
    if (kind >= 0 && _discovery && size_t(kind) < _discovery->files.size())
        return syslog::file_command(_discovery->files[size_t(kind)].path, lines, follow);
    // Another path is only ever a quoted path, never a command of its own.
    const QString path = path_->text().trimmed();
    if (path.isEmpty()) return std::nullopt;
    return syslog::file_command(path, lines, follow);
}

void LogsScreen::_reload() {
    std::shared_ptr<SSHSession> current = session();
    if (!current || !_discovery) return;
    const std::optional<QString> command = _build_command();
    // Returning before a worker is made leaves the current stream as it is.
    if (!command) return;
    // A disabled box does not count, even if it is ticked.
    const bool use_sudo = sudo_->isChecked() && sudo_->isEnabled();
    auto* worker = new syslog::SystemLogWorker(current, *command, use_sudo, this);
    if (use_sudo && source_kind() == SOURCE_JOURNAL) {
        // "No access" stops being true once the journal streams through sudo.
        connect(
            worker, &RemoteStreamWorker::lines_ready, this,
            [this, worker] {
                // Lines from a worker that has since been replaced must not touch the status, and
                // only the "no access" text is swapped, so a newer message stays.
                if (worker == stream() && status_->text() == i18n::tr("syslog.journal_denied"))
                    status_->setText(i18n::tr("syslog.journal_through_sudo"));
            },
            Qt::SingleShotConnection);
    }
    // Started last, so the connection above is in place before the first lines can arrive.
    start_stream(worker);
}

SessionPage* make_logs_page(const SectionContext& context) {
    return new LogsScreen(context.parent);
}

}  // namespace tv
