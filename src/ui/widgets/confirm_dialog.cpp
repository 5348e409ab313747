/*
 * Shows a change with its exact commands and lets it run only after a deliberate confirmation.
 * Commands pass through shown_commands, which makes hidden characters and end blanks visible, into
 * a CommandView that sizes itself to its rows and reports back what is scrolled out of sight.
 * Toggling an option rebuilds the commands and, if a recheck was given, locks the confirm button
 * until the newest answer arrives. sync_confirm is the one place that enables the button, from the
 * typed text and the pending recheck. The caller gets the result and the option states from
 * confirm().
 */
#include "ui/widgets/confirm_dialog.h"

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/i18n.h"
#include "core/visible_chars.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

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

// The lines as shown: stand-ins for hidden characters, "·" for blanks that
// end a line, with the ranges to mark in colour.
struct ShownCommands {
    QString text;
    std::vector<std::pair<int, int>> marks;  // start, length
    bool hidden_chars = false;
    bool trailing_blanks = false;
    bool multi_line = false;  // one command of several lines
    // Counted over all commands together, not per command.
    int lines = 0;
};

ShownCommands shown_commands(const QStringList& commands) {
    ShownCommands out;
    for (const QString& command : commands)
        out.multi_line = out.multi_line || command.contains(u'\n');
    // Joining erases the border between commands, so multi_line had to be worked out before this.
    // An empty list still yields one empty line.
    const QStringList lines = commands.join(u'\n').split(u'\n');
    out.lines = static_cast<int>(lines.size());
    for (qsizetype l = 0; l < lines.size(); ++l) {
        if (l > 0) out.text += u'\n';
        const QString& line = lines[l];
        qsizetype end = line.size();
        while (end > 0 && line[end - 1] == u' ')
            --end;
        // The loop below compares only the next offset, so it relies on their coming in ascending
        // order. The blanks at the end are left out here, as they get their own mark.
        const std::vector<qsizetype> coded = coded_offsets(QStringView(line).left(end));
        auto next = coded.begin();
        for (qsizetype i = 0; i < end; ++i) {
            char32_t c = line[i].unicode();
            qsizetype width = 1;
            if (line[i].isHighSurrogate() && i + 1 < end && line[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(line[i], line[i + 1]);
                width = 2;
            }
            const bool by_code = next != coded.end() && *next == i;
            if (by_code) ++next;
            if (by_code) {
                const QString in = stand_in(c);
                out.marks.emplace_back(int(out.text.size()), int(in.size()));
                out.text += in;
                out.hidden_chars = true;
            } else {
                out.text += QStringView(line).mid(i, width);
            }
            i += width - 1;
        }
        if (end < line.size()) {
            out.marks.emplace_back(int(out.text.size()), int(line.size() - end));
            out.text += QString(line.size() - end, QChar(u'\u00B7'));
            out.trailing_blanks = true;
        }
    }
    return out;
}

// The command box: wraps long lines anywhere, and asks for the height of all
// its rows at the width it really gets, up to MAX_VISIBLE_LINES; past that it
// scrolls. Its frame is measured from the widget once laid out.
class CommandView : public QPlainTextEdit {
  public:
    explicit CommandView(QWidget* parent) : QPlainTextEdit(parent) {
        setReadOnly(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        // Scrolling changes which lines are out of view without any resize, so the note has to
        // hear of it separately.
        connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { changed(); });
    }

    std::function<void()> on_change;

    bool hasHeightForWidth() const override { return true; }

    // Works from the outside in, then adds the margins and frame back. At width 500 with a frame
    // of 26 by 18 and a document margin of 4, the text wraps at 500 - 26 - 8 = 466. If its rows
    // are 40 high, the result is 40 + 8 + 18 + 2 = 68.
    int heightForWidth(int width) const override {
        return static_cast<int>(std::ceil(rows_height(width - frame_.width()))) +
               2 * static_cast<int>(document()->documentMargin()) + frame_.height() + SLACK;
    }

    QSize sizeHint() const override {
        const int width = QPlainTextEdit::sizeHint().width();
        return {width, heightForWidth(width)};
    }
    QSize minimumSizeHint() const override { return {120, heightForWidth(120)}; }

    // Lines not wholly inside the view as it is scrolled now: those above the
    // first one shown, those cut at either edge, and those below.
    int lines_out_of_view() const {
        // Counts blocks, that is command lines, not wrapped rows. With 20 lines of which numbers 5
        // to 14 (from 0) are wholly shown, `hidden` starts at 5 for those above, `last` ends at
        // 15, and the result is 5 + 20 - 15 = 10.
        const int bottom = viewport()->height();
        QTextBlock b = firstVisibleBlock();
        if (!b.isValid()) return 0;
        int hidden = b.blockNumber();
        int last = b.blockNumber();
        for (; b.isValid(); b = b.next()) {
            const QRectF r = blockBoundingGeometry(b).translated(contentOffset());
            if (r.top() > bottom) break;
            // Half a pixel of tolerance keeps rounding from counting a line that fits. The margin
            // under the last line is taken off, as no text is lost when only that is cut.
            if (r.top() < -0.5 || r.top() + r.height() - bottom_margin(b) > bottom + 0.5) {
                ++hidden;
            }
            last = b.blockNumber() + 1;
        }
        return hidden + document()->blockCount() - last;
    }

    void set_shown(const ShownCommands& shown) {
        // Replaces the whole document, formats included, so the marks are applied afterwards. A
        // line break takes one position in the document as in the string, so the offsets fit
        // unchanged.
        setPlainText(shown.text);
        QTextCharFormat mark;
        mark.setForeground(QColor(theme::DANGER));
        QColor tint(theme::DANGER);
        tint.setAlpha(0x40);
        mark.setBackground(tint);
        mark.setFontWeight(QFont::Bold);
        for (const auto& [start, length] : shown.marks) {
            QTextCursor cursor(document());
            cursor.setPosition(start);
            cursor.setPosition(start + length, QTextCursor::KeepAnchor);
            cursor.mergeCharFormat(mark);
        }
        updateGeometry();
        fit();
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        const QSize frame = size() - viewport()->size();
        // A visible scroll bar also narrows the viewport. Its width is taken out, so that showing
        // or hiding the bar does not pass for a change of frame.
        const int bar = verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0;
        const QSize measured(frame.width() - bar, frame.height());
        // updateGeometry can lead to another resize, so it is asked for only when the measure has
        // changed.
        if (measured != frame_) {
            frame_ = measured;
            updateGeometry();
        }
        fit();
    }

  private:
    static constexpr int SLACK = 2;

    // The last block's box holds the document's bottom margin.
    qreal bottom_margin(const QTextBlock& b) const {
        return b.next().isValid() ? 0 : document()->documentMargin();
    }

    // The height of the text's rows wrapped at this inner width, as the
    // box lays them out, up to MAX_VISIBLE_LINES rows.
    qreal rows_height(int inner) const {
        // Never below 1, so a box narrower than its own frame and margins still gets a usable line
        // width.
        const qreal width = std::max(1, inner - 2 * static_cast<int>(document()->documentMargin()));
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        int rows = 0;
        qreal height = 0;
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
            // A separate layout is used because the height is asked for widths the widget does not
            // have at that moment.
            QTextLayout layout(b.text(), font());
            layout.setTextOption(option);
            layout.beginLayout();
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLeadingIncluded(true);
                line.setLineWidth(width);
                height += line.height();
                // Ends the inner loop only; the same test after endLayout ends the outer one. Rows
                // beyond the limit are neither laid out nor added to the height.
                if (++rows >= ConfirmDialog::MAX_VISIBLE_LINES) break;
            }
            layout.endLayout();
            if (rows >= ConfirmDialog::MAX_VISIBLE_LINES) break;
        }
        return rows > 0 ? height : QFontMetricsF(font()).lineSpacing();
    }

    // The scroll bar only when the rows do not fit; a box that fits has none,
    // not even a stub.
    void fit() {
        if (!isVisible()) return changed();
        // The scroll range alone may be zero while a line is still cut at an edge, so both are
        // checked.
        const bool overflow = verticalScrollBar()->maximum() > 0 || lines_out_of_view() > 0;
        const auto policy = overflow ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
        // Setting the policy can resize the viewport and so lead back here through resizeEvent.
        // Leaving an equal policy alone lets that come to rest.
        if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
        changed();
    }

    void changed() {
        if (on_change) on_change();
    }

    QSize frame_{2 * (12 + 1), 2 * (8 + 1)};  // the style sheet's padding and border
};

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
    recheck_ = args.recheck;
    // Only a toggled option starts a recheck, so without options it could never run. When it can,
    // the details, warning and typed-text widgets are built even if empty and kept hidden, because
    // a later answer may need them.
    const bool rechecked = recheck_ && !args.options.empty();
    if (!args.details.isEmpty() || rechecked) {
        details_ = wrapped_label(args.details, this, "Subtitle");
        details_->setVisible(!args.details.isEmpty());
        layout->addWidget(details_);
    }

    if (!args.commands.isEmpty()) {
        auto* view = new CommandView(this);
        command_view_ = view;
        set_mono_font(command_view_, FONT_SM);
        layout->addWidget(command_view_);
        command_note_ = wrapped_label({}, this, "Caption");
        command_note_->setStyleSheet(QStringLiteral("color: %1;").arg(WARNING));
        layout->addWidget(command_note_);
        // Set once the note label exists and before the first commands are shown, as showing them
        // already reports a change.
        view->on_change = [this] { update_note(); };
        show_commands(args.commands);
    }

    if (!args.warning.isEmpty() || rechecked) {
        auto* warning = wrapped_label(args.warning, this);
        warning_ = warning;
        warning->setVisible(!args.warning.isEmpty());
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
        // Connected after setChecked, so the initial state starts neither a rebuild nor a recheck.
        connect(box, &QCheckBox::toggled, this, [this] {
            rebuild_commands();
            start_recheck();
        });
    }

    builder_ = args.command_builder;
    // With a builder, its output for the initial option states replaces args.commands straight
    // away. Those commands still matter: when they are empty there is no view, and the builder is
    // not called.
    rebuild_commands();

    confirm_button_ = new QPushButton(
        args.confirm_label.isEmpty() ? i18n::tr("confirm.default_button") : args.confirm_label,
        this);
    confirm_button_->setObjectName("Danger");
    confirm_button_->setCursor(Qt::PointingHandCursor);
    connect(confirm_button_, &QPushButton::clicked, this, &QDialog::accept);

    if (!args.require_text.isEmpty() || rechecked) {
        typed_box_ = new QWidget(this);
        auto* typed_layout = new QVBoxLayout(typed_box_);
        typed_layout->setContentsMargins(0, 0, 0, 0);
        typed_layout->setSpacing(SPACE_4);
        typed_prompt_ = wrapped_label(
            i18n::tr("confirm.type_to_confirm", {{"value", require_text_}}), typed_box_, "Caption");
        typed_layout->addWidget(typed_prompt_);
        text_field_ = new QLineEdit(typed_box_);
        set_mono_font(text_field_, FONT_BASE);
        typed_layout->addWidget(text_field_);
        layout->addWidget(typed_box_);
        // A required text of blanks alone is empty once trimmed: the box stays hidden and nothing
        // has to be typed.
        typed_box_->setVisible(!require_text_.isEmpty());
        connect(text_field_, &QLineEdit::textChanged, this, &ConfirmDialog::sync_confirm);
    }
    // Needs the button and, where there is one, the text field, so it comes after both. It locks
    // the button from the start when a text is required.
    sync_confirm();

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

void ConfirmDialog::showEvent(QShowEvent* event) {
    // Once, polished and at its opening width: the wrapped lines and the
    // command's rows decide the height.
    if (!fitted_) {
        fitted_ = true;
        fit_height_to_width(this);
    }
    QDialog::showEvent(event);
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
    show_commands(builder_(selected_options()));
}

void ConfirmDialog::show_commands(const QStringList& commands) {
    const ShownCommands shown = shown_commands(commands);
    QStringList remarks;
    if (shown.multi_line) remarks << i18n::tr("confirm.multi_line", {{"count", shown.lines}});
    if (shown.trailing_blanks) remarks << i18n::tr("confirm.trailing_blanks");
    if (shown.hidden_chars) remarks << i18n::tr("confirm.hidden_chars");
    // Stored before the view is filled, because set_shown reaches update_note through on_change
    // and that reads the remarks.
    command_remarks_ = remarks.join(u'\n');
    static_cast<CommandView*>(command_view_)->set_shown(shown);
    // A visible dialog grows to the new lines instead of hiding them.
    if (isVisible()) {
        // The layout has to take in the new text first, or heightForWidth would answer for the old
        // one. The window only grows; fewer lines leave its size alone.
        layout()->activate();
        const int needed = heightForWidth(width());
        if (needed > height()) resize(width(), needed);
    }
    update_note();
}

// Joins the lasting remarks on the commands with a count that depends on the scroll position. It
// runs on each scroll, resize and change of commands, so the remarks are kept apart and the text
// is put together anew.
void ConfirmDialog::update_note() {
    if (command_note_ == nullptr) return;
    // Only a box on screen has a size to count against.
    const int hidden = command_view_->isVisible()
                           ? static_cast<CommandView*>(command_view_)->lines_out_of_view()
                           : 0;
    QString text = command_remarks_;
    if (hidden > 0) {
        const int lines = command_view_->document()->blockCount();
        if (!text.isEmpty()) text += u'\n';
        text += i18n::tr("confirm.lines_out_of_view", {{"count", lines}, {"hidden", hidden}});
    }
    // A new text can change the layout, resize the view and call this again; skipping an equal
    // text ends that circle.
    if (command_note_->text() != text) command_note_->setText(text);
    command_note_->setVisible(!text.isEmpty());
}

void ConfirmDialog::sync_confirm() {
    // Both sides trimmed: a name with blanks at its ends could not be matched otherwise.
    const bool typed =
        require_text_.isEmpty() || (text_field_ && text_field_->text().trimmed() == require_text_);
    confirm_button_->setEnabled(typed && !rechecking_);
}

// Each call takes a new serial number, which makes every earlier answer stale. After two quick
// toggles the serials are 1 and 2: the answer to 1 is refused and the button stays locked until
// the answer to 2 is applied.
void ConfirmDialog::start_recheck() {
    if (!recheck_ || boxes_.isEmpty()) return;
    const int serial = ++recheck_serial_;
    rechecking_ = true;
    if (details_) {
        details_->setText(i18n::tr("confirm.rechecking"));
        details_->show();
    }
    // The locked state is complete before recheck_ is called. If the answer came within that call,
    // its unlocking would be the last step and would hold.
    sync_confirm();
    // The answer may arrive after the dialog is gone. The guarded pointer is then null and the
    // callback returns false, as it does for a stale answer.
    QPointer<ConfirmDialog> self(this);
    recheck_(selected_options(), [self, serial](const ConfirmRecheck& answer) {
        return self && self->apply_recheck(serial, answer);
    });
}

bool ConfirmDialog::apply_recheck(int serial, const ConfirmRecheck& answer) {
    if (serial != recheck_serial_) return false;
    rechecking_ = false;
    if (details_) {
        details_->setText(answer.details);
        details_->setVisible(!answer.details.isEmpty());
    }
    if (warning_) {
        warning_->setText(answer.warning);
        warning_->setVisible(!answer.warning.isEmpty());
    }
    // The answer may ask for another text, or none. What the user has typed stays in the field and
    // sync_confirm compares it with the new text, so an old match does not carry over.
    require_text_ = answer.require_text.trimmed();
    if (typed_box_) {
        typed_prompt_->setText(i18n::tr("confirm.type_to_confirm", {{"value", require_text_}}));
        typed_box_->setVisible(!require_text_.isEmpty());
    }
    sync_confirm();
    if (isVisible()) {
        layout()->activate();
        const int needed = heightForWidth(width());
        if (needed > height()) resize(width(), needed);
    }
    return true;
}

ConfirmResult confirm(QWidget* parent, const QString& title, const QString& message,
                      const ConfirmArgs& args) {
    ConfirmDialog dialog(title, message, args, parent);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The dialog still exists here, so its boxes can be read after exec(). The option states are
    // returned after a cancel too; the caller must look at the accepted flag first.
    return {accepted, dialog.selected_options()};
}

}  // namespace tv
