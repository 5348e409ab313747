/*
 * Lets the user edit one file's or directory's permission bits through check boxes, an octal field
 * and preset buttons that stay in step. The boxes hold the state: mode() reads it back from them,
 * while the octal text, the symbolic form and the summary are derived. Presets and the starting
 * mode enter through set_mode(), clicks through box_toggled(), typing through octal_edited(), and
 * all three end in refresh_labels(). The updating_ flag silences box signals while code sets
 * several boxes. Nothing is applied here; the caller reads mode() and recursive().
 */
#include "ui/sections/files/chmod_dialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/files/sftp_ops.h"
#include "core/i18n.h"
#include "theme/theme.h"

namespace tv::files {

namespace {
// Shared by two tables that use `shift` differently: in SCOPES it is a bit position, in PERMS the
// weight within a three-bit group.
struct Scope {
    const char* key;
    int shift;
};
constexpr Scope SCOPES[] = {{"chmod.owner", 6}, {"chmod.group", 3}, {"chmod.others", 0}};
// A box's bit is the PERMS weight shifted by the SCOPES position: group write is 2 << 3 = 020.
constexpr Scope PERMS[] = {{"chmod.read", 4}, {"chmod.write", 2}, {"chmod.exec", 1}};
// `bit` is already the full mask, so these are tested and set without shifting.
struct Special {
    const char* key;
    const char* hint;
    uint32_t bit;
};
constexpr Special SPECIALS[] = {{"chmod.setuid", "chmod.setuid_hint", 04000},
                                {"chmod.setgid", "chmod.setgid_hint", 02000},
                                {"chmod.sticky", "chmod.sticky_hint", 01000}};
struct Preset {
    const char* key;
    uint32_t mode;
};
constexpr Preset DIR_PRESETS[] = {{"chmod.preset_dir_private", 0700},
                                  {"chmod.preset_dir_shared", 0755}};
constexpr Preset FILE_PRESETS[] = {
    {"chmod.preset_private", 0600}, {"chmod.preset_readable", 0644}, {"chmod.preset_script", 0755}};
}  // namespace

ChmodDialog::ChmodDialog(const QString& path, uint32_t mode, bool is_dir, QWidget* parent)
    : QDialog(parent), is_dir_(is_dir) {
    setWindowTitle(i18n::tr("chmod.title"));
    setMinimumWidth(540);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(24, 20, 24, 20);
    col->setSpacing(14);
    auto* header = new QLabel(i18n::tr("chmod.header"), this);
    header->setObjectName("SectionHeader");
    auto* path_label = new QLabel(path, this);
    path_label->setObjectName("Subtitle");
    path_label->setTextFormat(Qt::PlainText);
    path_label->setWordWrap(true);
    theme::set_mono_font(path_label, theme::FONT_SM);
    col->addWidget(header);
    col->addWidget(path_label);

    auto* card = new QFrame(this);
    card->setObjectName("Card");
    auto* grid = new QGridLayout(card);
    grid->setContentsMargins(16, 14, 16, 14);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(8);
    for (int c = 0; c < 3; ++c) {
        auto* h = new QLabel(i18n::tr(PERMS[c].key), card);
        h->setObjectName("Caption");
        grid->addWidget(h, 0, c + 1, Qt::AlignCenter);
    }
    for (int r = 0; r < 3; ++r) {
        grid->addWidget(new QLabel(i18n::tr(SCOPES[r].key), card), r + 1, 0);
        for (int c = 0; c < 3; ++c) {
            auto* b = new QCheckBox(card);
            // The key is (position, weight), in that order; mode(), set_mode() and octal_edited()
            // all rebuild the bit from it.
            grid_[{SCOPES[r].shift, PERMS[c].shift}] = b;
            grid->addWidget(b, r + 1, c + 1, Qt::AlignCenter);
            connect(b, &QCheckBox::toggled, this, &ChmodDialog::box_toggled);
        }
    }
    auto* special_row = new QHBoxLayout;
    special_row->setSpacing(theme::SPACE_12);
    for (const auto& s : SPECIALS) {
        auto* b = new QCheckBox(i18n::tr(s.key), card);
        b->setToolTip(i18n::tr(s.hint));
        specials_[s.bit] = b;
        special_row->addWidget(b);
        connect(b, &QCheckBox::toggled, this, &ChmodDialog::box_toggled);
    }
    special_row->addStretch();
    // Row 4 lies below the heading row and the three scope rows, and spans the label column plus
    // three permission columns.
    grid->addLayout(special_row, 4, 0, 1, 4);
    // The boxes keep their height; a longer summary makes the dialog taller.
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    col->addWidget(card);

    auto* octal_row = new QHBoxLayout;
    octal_row->addWidget(new QLabel(i18n::tr("chmod.octal"), this));
    octal_ = new QLineEdit(this);
    octal_->setFixedWidth(90);
    theme::set_mono_font(octal_, theme::FONT_BASE);
    ls_ = new QLabel(this);
    theme::set_mono_font(ls_, theme::FONT_BASE);
    octal_row->addWidget(octal_);
    octal_row->addWidget(ls_);
    octal_row->addStretch();
    col->addLayout(octal_row);
    // textEdited only: text the dialog sets itself is no user input.
    connect(octal_, &QLineEdit::textEdited, this, &ChmodDialog::octal_edited);

    summary_ = new QLabel(this);
    summary_->setObjectName("Caption");
    summary_->setWordWrap(true);
    col->addWidget(summary_);

    // Files get no such box; recursive() tests the pointer and answers false for them.
    if (is_dir_) {
        recursive_ = new QCheckBox(i18n::tr("chmod.recursive"), this);
        col->addWidget(recursive_);
    }

    auto* presets = new QHBoxLayout;
    presets->addWidget(new QLabel(i18n::tr("chmod.presets"), this));
    auto add_presets = [&](const auto& list) {
        for (const auto& p : list) {
            auto* b = new QPushButton(i18n::tr(p.key), this);
            b->setObjectName("Ghost");
            b->setCursor(Qt::PointingHandCursor);
            // In a dialog, push buttons are auto-default; without this, Enter on a focused preset
            // would press it instead of Apply.
            b->setAutoDefault(false);
            // Copied so the click handler, which runs after this loop has ended, owns its value.
            const uint32_t m = p.mode;
            connect(b, &QPushButton::clicked, this, [this, m] { set_mode(m); });
            presets->addWidget(b);
        }
    };
    if (is_dir_) {
        add_presets(DIR_PRESETS);
    } else {
        add_presets(FILE_PRESETS);
    }
    presets->addStretch();
    col->addLayout(presets);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(i18n::tr("chmod.cancel"), this);
    cancel->setAutoDefault(false);
    auto* apply = new QPushButton(i18n::tr("chmod.apply"), this);
    apply->setObjectName("Primary");
    apply->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    col->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply, &QPushButton::clicked, this, &QDialog::accept);

    // Must stay after the widgets are built: it writes to the boxes, the octal field and both
    // labels.
    set_mode(permission_bits(mode));
}

// Builds the mode from the checked boxes alone. For 0640 these are owner read 0400, owner write
// 0200 and group read 040.
uint32_t ChmodDialog::mode() const {
    uint32_t bits = 0;
    for (auto it = grid_.begin(); it != grid_.end(); ++it) {
        if (it.value()->isChecked())
            bits |= static_cast<uint32_t>(it.key().second) << it.key().first;
    }
    for (auto it = specials_.begin(); it != specials_.end(); ++it) {
        if (it.value()->isChecked()) bits |= it.key();
    }
    return bits;
}

bool ChmodDialog::recursive() const {
    return recursive_ && recursive_->isChecked();
}

// Bits without a box are dropped, because the text and labels are made from mode() after the boxes
// are set, not from `bits`.
void ChmodDialog::set_mode(uint32_t bits) {
    // Each setChecked that changes a box emits toggled at once; unguarded, box_toggled() would
    // show a mix of old and new bits.
    updating_ = true;
    for (auto it = grid_.begin(); it != grid_.end(); ++it)
        it.value()->setChecked((bits >> it.key().first) & static_cast<uint32_t>(it.key().second));
    for (auto it = specials_.begin(); it != specials_.end(); ++it)
        it.value()->setChecked(bits & it.key());
    updating_ = false;
    // Four octal digits padded with zeros: 0755 gives "0755", and 0 gives "0000".
    octal_->setText(QString("%1").arg(mode(), 4, 8, QChar('0')));
    theme::set_input_state(octal_, "");
    refresh_labels(mode());
}

void ChmodDialog::box_toggled() {
    if (updating_) return;
    octal_->setText(QString("%1").arg(mode(), 4, 8, QChar('0')));
    theme::set_input_state(octal_, "");
    refresh_labels(mode());
}

// Follows the typing without rewriting the field, so the cursor and a short entry stay as they
// are. Each valid prefix takes effect: "755" passes through 0007 and 0075 before 0755. Refused
// text leaves the boxes at the last accepted mode.
void ChmodDialog::octal_edited(const QString& raw) {
    const QString text = raw.trimmed();
    if (text.isEmpty() || text.size() > 4) return;  // half-typed: nothing flips
    // Only octal digits: "0o7", "+7" or "-7" are no mode.
    for (QChar c : text) {
        if (c < u'0' || c > u'7') {
            theme::set_input_state(octal_, "error");
            return;
        }
    }
    // Cannot fail or overflow: one to four octal digits reach at most 07777, exactly the twelve
    // bits the boxes cover.
    const uint32_t bits = text.toUInt(nullptr, 8);
    theme::set_input_state(octal_, "");
    updating_ = true;
    for (auto it = grid_.begin(); it != grid_.end(); ++it)
        it.value()->setChecked((bits >> it.key().first) & static_cast<uint32_t>(it.key().second));
    for (auto it = specials_.begin(); it != specials_.end(); ++it)
        it.value()->setChecked(bits & it.key());
    updating_ = false;
    refresh_labels(bits);
}

void ChmodDialog::refresh_labels(uint32_t bits) {
    // The file type bits are added for display only, so the symbolic form can tell a directory
    // from a regular file; mode() never contains them.
    ls_->setText(format_mode(bits | (is_dir_ ? 0040000u : 0100000u)));
    // Names the permissions of one three-bit group: for 0750, shift 3 gives 5, so read and
    // execute. Directories have their own wording for the execute bit.
    auto words = [&](int shift) {
        const uint32_t b = (bits >> shift) & 7;
        if (!b) return i18n::tr("chmod.words_none");
        QStringList w;
        if (b & 4) w << i18n::tr("chmod.words_read");
        if (b & 2) w << i18n::tr("chmod.words_write");
        if (b & 1) w << i18n::tr(is_dir_ ? "chmod.words_exec_dir" : "chmod.words_exec");
        return w.join(", ");
    };
    QString s = i18n::tr("chmod.sum_owner", {{"perms", words(6)}}) + " " +
                i18n::tr("chmod.sum_group", {{"perms", words(3)}}) + " " +
                i18n::tr("chmod.sum_others", {{"perms", words(0)}});
    // Tests write for others alone; 0775 does not trigger it, 0777 does.
    if (bits & 02) s += "  " + i18n::tr("chmod.warn_world_writable");
    if (bits & 04000) s += "  " + i18n::tr("chmod.warn_setuid");
    summary_->setText(s);
    // The new summary may wrap onto more lines than the previous one.
    fit_height();
}

void ChmodDialog::fit_height() {
    // A wrapped label's height depends on the width, which the layout's
    // minimum size does not follow: grow to what this width needs.
    QLayout* l = layout();
    // While hidden there is nothing to fit, as when the constructor calls set_mode(); showEvent()
    // catches up.
    if (!isVisible() || !l || !l->hasHeightForWidth()) return;
    l->activate();
    // The larger of the two, so neither the wrapped text nor the layout's own minimum is cut.
    const int needed = std::max(l->totalHeightForWidth(width()), l->totalMinimumSize().height());
    setMinimumHeight(needed);
    // Only grows, keeping a height the user enlarged. The resize re-enters through resizeEvent(),
    // and that ends once the height suffices.
    if (height() < needed) resize(width(), needed);
}

void ChmodDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    fit_height();
}

// A narrower dialog wraps the summary onto more lines, so the needed height is worked out again
// for each new width.
void ChmodDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    fit_height();
}

}  // namespace tv::files
