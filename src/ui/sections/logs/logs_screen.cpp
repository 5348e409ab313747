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
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/section_hub.h"

namespace tv {

LogsScreen::LogsScreen(QWidget* parent)
    : LogViewPage([](QStringView line) { return syslog::classify(line); }, parent) {
    init_content();
}

syslog::SystemLogWorker* LogsScreen::worker() const {
    return qobject_cast<syslog::SystemLogWorker*>(stream());
}

QWidget* LogsScreen::build_content() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(10);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(i18n::tr("logs.title"), page);
    title->setObjectName("Title");
    title->setTextFormat(Qt::PlainText);
    header->addWidget(title);
    header->addStretch(1);
    rescan_ =
        new QPushButton(nav_icon("list", theme::TEXT_DIM, 14), i18n::tr("syslog.rescan"), page);
    rescan_->setObjectName("Ghost");
    rescan_->setCursor(Qt::PointingHandCursor);
    connect(rescan_, &QPushButton::clicked, this, &LogsScreen::_discover);
    header->addWidget(rescan_);
    column->addLayout(header);

    status_ = new QLabel(i18n::tr("syslog.searching"), page);
    status_->setObjectName("Subtitle");
    status_->setTextFormat(Qt::PlainText);
    status_->setWordWrap(true);
    column->addWidget(status_);

    auto* sources_row = new QHBoxLayout();
    sources_row->setSpacing(8);
    sources_ = new QComboBox(page);
    sources_->setMinimumWidth(240);
    connect(sources_, &QComboBox::currentIndexChanged, this, &LogsScreen::_on_source_changed);
    sources_row->addWidget(sources_, 1);
    path_ = new QLineEdit(page);
    path_->setPlaceholderText(i18n::tr("logs.path_placeholder"));
    theme::set_mono_font(path_, theme::FONT_SM);
    path_->hide();
    connect(path_, &QLineEdit::returnPressed, this, &LogsScreen::_reload);
    sources_row->addWidget(path_, 1);
    units_ = new QComboBox(page);
    units_->setMinimumWidth(200);
    units_->addItem(i18n::tr("syslog.unit_all"), QString());
    connect(units_, &QComboBox::currentIndexChanged, this, &LogsScreen::_reload);
    sources_row->addWidget(units_);
    priorities_ = new QComboBox(page);
    priorities_->addItem(i18n::tr("syslog.prio_all"), -1);
    for (const syslog::PriorityInfo& p : syslog::PRIORITIES)
        priorities_->addItem(i18n::tr(p.label_key), int(p.priority));
    connect(priorities_, &QComboBox::currentIndexChanged, this, &LogsScreen::_reload);
    sources_row->addWidget(priorities_);
    auto* lines_label = new QLabel(i18n::tr("logs.lines"), page);
    lines_label->setTextFormat(Qt::PlainText);
    sources_row->addWidget(lines_label);
    line_count_ = new QSpinBox(page);
    line_count_->setRange(10, 20000);
    line_count_->setValue(300);
    sources_row->addWidget(line_count_);
    column->addLayout(sources_row);

    build_log_widgets(page, i18n::tr("syslog.filter_placeholder"));
    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    show_ = new QPushButton(i18n::tr("logs.show"), page);
    show_->setObjectName("Primary");
    show_->setCursor(Qt::PointingHandCursor);
    connect(show_, &QPushButton::clicked, this, &LogsScreen::_reload);
    actions->addWidget(show_);
    follow_ = new QCheckBox(i18n::tr("syslog.follow"), page);
    follow_->setChecked(true);
    follow_->setToolTip(i18n::tr("syslog.follow_hint"));
    connect(follow_, &QCheckBox::toggled, this, &LogsScreen::_reload);
    actions->addWidget(follow_);
    boot_ = new QCheckBox(i18n::tr("syslog.current_boot"), page);
    boot_->setToolTip(i18n::tr("syslog.current_boot_hint"));
    connect(boot_, &QCheckBox::toggled, this, &LogsScreen::_reload);
    actions->addWidget(boot_);
    actions->addWidget(autoscroll_box());
    sudo_ = new QCheckBox(i18n::tr("syslog.use_sudo"), page);
    sudo_->setToolTip(i18n::tr("syslog.use_sudo_hint"));
    actions->addWidget(sudo_);
    actions->addWidget(search_field(), 1);
    actions->addWidget(level_list());
    actions->addWidget(clear_button());
    column->addLayout(actions);

    column->addWidget(view(), 1);
    column->addLayout(legend_row(page));
    set_stream_controls(status_, show_, follow_, sudo_);
    return page;
}

void LogsScreen::on_session_ready() {
    _discover();
}

void LogsScreen::_discover() {
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    status_->setText(i18n::tr("syslog.searching"));
    rescan_->setEnabled(false);
    discovery_pool()->run([current] { return syslog::discover(*current); },
                          [this](const syslog::Discovery& d) { _on_discovered(d); },
                          [this](const QString& message) {
                              rescan_->setEnabled(true);
                              status_->setText(i18n::tr("logs.error", {{"error", message}}));
                          });
}

void LogsScreen::_on_discovered(const syslog::Discovery& discovery) {
    rescan_->setEnabled(true);
    _discovery = discovery;
    {
        const QSignalBlocker block_sources(sources_);
        const QSignalBlocker block_units(units_);
        sources_->clear();
        const QString mark = QStringLiteral("  ") + i18n::tr("syslog.needs_sudo_mark");
        if (discovery.has_journal()) {
            sources_->addItem(
                i18n::tr("logs.journalctl") + (discovery.journal_readable ? QString() : mark),
                SOURCE_JOURNAL);
        }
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
        sources_->setCurrentIndex(0);
    }
    _on_source_changed();
    _reload();
}

int LogsScreen::source_kind() const {
    return sources_->currentIndex() < 0 ? SOURCE_OTHER : sources_->currentData().toInt();
}

void LogsScreen::_on_source_changed() {
    const int kind = source_kind();
    const bool journal = kind == SOURCE_JOURNAL;
    path_->setVisible(kind == SOURCE_OTHER);
    units_->setEnabled(journal);
    priorities_->setEnabled(journal);
    boot_->setEnabled(journal);
    if (!_discovery) return;
    if (journal) {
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
        status_->setText(i18n::tr("syslog.custom_hint"));
    }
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
    if (!command) return;
    const bool use_sudo = sudo_->isChecked() && sudo_->isEnabled();
    start_stream(new syslog::SystemLogWorker(current, *command, use_sudo, this));
}

SessionPage* make_logs_page(const SectionContext& context) {
    return new LogsScreen(context.parent);
}

}  // namespace tv
