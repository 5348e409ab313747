#include "ui/widgets/confirm_dialog.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "core/i18n.h"
#include "theme/theme.h"

namespace tv {

namespace {

// Messages carry server and user data, so every label stays plain text.
QLabel* wrapped_label(const QString& text, QWidget* parent, const QString& object_name = {}) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (!object_name.isEmpty()) label->setObjectName(object_name);
    return label;
}

}  // namespace

ConfirmDialog::ConfirmDialog(const QString& title, const QString& message, const ConfirmArgs& args,
                             QWidget* parent)
    : QDialog(parent), require_text_(args.require_text.trimmed()) {
    using namespace theme;
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(SPACE_12);

    layout->addWidget(wrapped_label(title, this, "SectionHeader"));
    layout->addWidget(wrapped_label(message, this));
    if (!args.details.isEmpty()) layout->addWidget(wrapped_label(args.details, this, "Subtitle"));

    if (!args.commands.isEmpty()) {
        command_view_ = new QPlainTextEdit(this);
        command_view_->setReadOnly(true);
        set_mono_font(command_view_, FONT_SM);
        command_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
        command_view_->setPlainText(args.commands.join('\n'));
        const int lines =
            std::min(static_cast<int>(args.commands.size()), static_cast<int>(MAX_VISIBLE_LINES));
        // The style sheet's padding and border and the document's margins sit
        // around the lines; a line wider than the view brings a scroll bar.
        const QFontMetrics metrics(command_view_->font());
        int widest = 0;
        for (const QString& line : args.commands)
            widest = std::max(widest, metrics.horizontalAdvance(line));
        const int frame =
            2 * (8 + 1) + 2 * static_cast<int>(command_view_->document()->documentMargin());
        const int bar = widest > minimumWidth() - 2 * 24 - frame
                            ? command_view_->style()->pixelMetric(QStyle::PM_ScrollBarExtent)
                            : 0;
        command_view_->setFixedHeight(metrics.lineSpacing() * lines + frame + bar);
        layout->addWidget(command_view_);
    }

    if (!args.warning.isEmpty()) {
        auto* warning = wrapped_label(args.warning, this);
        warning->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; "
                                              "border: 1px solid %1; border-radius: %2px; "
                                              "padding: 10px; }")
                                   .arg(DANGER)
                                   .arg(RADIUS_SM));
        layout->addWidget(warning);
    }

    for (const auto& option : args.options) {
        auto* box = new QCheckBox(option.label, this);
        box->setChecked(option.checked);
        boxes_.insert(option.key, box);
        layout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this] { rebuild_commands(); });
    }

    builder_ = args.command_builder;
    rebuild_commands();

    confirm_button_ = new QPushButton(
        args.confirm_label.isEmpty() ? i18n::tr("confirm.default_button") : args.confirm_label,
        this);
    confirm_button_->setObjectName("Danger");
    confirm_button_->setCursor(Qt::PointingHandCursor);
    connect(confirm_button_, &QPushButton::clicked, this, &QDialog::accept);

    if (!args.require_text.isEmpty()) {
        auto* typed_box = new QWidget(this);
        auto* typed_layout = new QVBoxLayout(typed_box);
        typed_layout->setContentsMargins(0, 0, 0, 0);
        typed_layout->setSpacing(SPACE_4);
        typed_layout->addWidget(wrapped_label(
            i18n::tr("confirm.type_to_confirm", {{"value", require_text_}}), typed_box, "Caption"));
        text_field_ = new QLineEdit(typed_box);
        set_mono_font(text_field_, FONT_BASE);
        typed_layout->addWidget(text_field_);
        layout->addWidget(typed_box);
        confirm_button_->setEnabled(false);
        connect(text_field_, &QLineEdit::textChanged, this, &ConfirmDialog::check_typed);
    }

    cancel_button_ = new QPushButton(i18n::tr("common.cancel"), this);
    cancel_button_->setObjectName("Ghost");
    cancel_button_->setCursor(Qt::PointingHandCursor);
    connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(confirm_button_);
    layout->addLayout(buttons);

    // A stray Enter must never run the change.
    cancel_button_->setDefault(true);
    cancel_button_->setFocus();
}

OptionStates ConfirmDialog::selected_options() const {
    OptionStates states;
    for (auto it = boxes_.cbegin(); it != boxes_.cend(); ++it) {
        states.insert(it.key(), it.value()->isChecked());
    }
    return states;
}

void ConfirmDialog::rebuild_commands() {
    if (!builder_ || command_view_ == nullptr) return;
    command_view_->setPlainText(builder_(selected_options()).join('\n'));
}

void ConfirmDialog::check_typed(const QString& typed) {
    // Both sides trimmed: a name with blanks at its ends could not be matched otherwise.
    confirm_button_->setEnabled(typed.trimmed() == require_text_);
}

ConfirmResult confirm(QWidget* parent, const QString& title, const QString& message,
                      const ConfirmArgs& args) {
    ConfirmDialog dialog(title, message, args, parent);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    return {accepted, dialog.selected_options()};
}

}  // namespace tv
