/*
 * Shows a modal command palette: a search field over a ranked list of items from a provider
 * callback. Opening it fetches the items and the stored recent ids, and from then on each text
 * change runs refilter, which calls rank and rebuilds the rows. The list rows carry no data of
 * their own; the delegate paints row i from results_[i], with its title taken from the matching
 * slot of documents_, so these three must change together. Keys typed in the search field move the
 * selection or run the current item, which records its id as most recent, closes the dialog and
 * then invokes the item.
 */
#include "ui/palette/command_palette.h"

#include <QAbstractTextDocumentLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/app_settings.h"
#include "core/fuzzy.h"
#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"

namespace tv {

namespace {

constexpr int ROWS_SHOWN = 8;
constexpr int CHROME_HEIGHT = 130;
constexpr int ICON_SIZE = 16;
// The icon starts 14 px into the row and is 16 px wide, so it ends at 30 and leaves a 12 px gap
// before the text.
constexpr int TEXT_LEFT = 42;
constexpr int MIN_TEXT_WIDTH = 60;

// Rows plus 130 px for everything around them, held between 220 and 560 px. With a row height of
// 54 the sum would be 8 * 54 + 130 = 562, so the cap of 560 would apply.
int palette_height() {
    return std::min(560, std::max(220, ROWS_SHOWN * _ROW_HEIGHT + CHROME_HEIGHT));
}

// Lower case by code point, compared as code points (QString's < compares
// UTF-16 units, which puts astral characters in the wrong place).
std::u32string sort_key(const QString& title) {
    const QList<uint> points = title.toUcs4();
    std::u32string out;
    out.reserve(static_cast<std::size_t>(points.size()));
    for (uint c : points)
        out.push_back(QChar::toLower(static_cast<char32_t>(c)));
    return out;
}

// Strings are taken as they are and other JSON values as their dumped text, so a stored number 5
// becomes "5". A value that cannot be dumped gives an empty string instead of an exception.
QString element_text(const app_settings::Json& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    try {
        return QString::fromStdString(v.dump());
    } catch (...) {
        return {};
    }
}

}  // namespace

// Serves twice in rank: as the order of the non-recent items when the query is empty, and as a
// small addition to the match score otherwise. Unknown kinds give 0 and come last.
int _kind_priority(const QString& kind) {
    if (kind == "server") return 4;
    if (kind == "snippet") return 3;
    if (kind == "section") return 2;
    if (kind == "action") return 1;
    return 0;
}

// An unknown kind gets the action label, although _kind_priority ranks it below actions.
QString _kind_label(const QString& kind) {
    if (kind == "server") return i18n::tr("palette.kind_server");
    if (kind == "snippet") return i18n::tr("palette.kind_snippet");
    if (kind == "section") return i18n::tr("palette.kind_section");
    return i18n::tr("palette.kind_action");
}

// Returns copies of the best items, at most _MAX_RESULTS, with _score and _positions filled in. A
// blank query lists the recent items first and then the rest by kind; otherwise only items that
// match are kept, best score first.
std::vector<PaletteItem> rank(const std::vector<PaletteItem>& items, const QString& query,
                              const std::optional<QStringList>& recent_list) {
    const QStringList recent = recent_list.value_or(QStringList{});
    const QString q = query.trimmed();
    std::vector<PaletteItem> out;

    if (q.isEmpty()) {
        // Marks items already placed, so that a recent item does not appear again in the tail.
        // Recent ids that no item carries any more are passed over.
        std::vector<char> used(items.size(), 0);
        for (const QString& id : recent) {
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (used[i] || items[i].id != id) continue;
                used[i] = 1;
                out.push_back(items[i]);
                break;
            }
        }
        std::vector<std::size_t> tail;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!used[i]) tail.push_back(i);
        // The sort is stable, so items of the same kind keep the provider's order.
        std::stable_sort(tail.begin(), tail.end(), [&](std::size_t a, std::size_t b) {
            return _kind_priority(items[a].kind) > _kind_priority(items[b].kind);
        });
        for (std::size_t i : tail) {
            if (static_cast<int>(out.size()) >= _MAX_RESULTS) break;
            out.push_back(items[i]);
        }
        // The recent loop has no limit of its own, so a long recent list is cut here.
        if (static_cast<int>(out.size()) > _MAX_RESULTS) out.resize(_MAX_RESULTS);
        // The items may come with an old score and highlight positions; without a query there is
        // nothing to highlight.
        for (PaletteItem& item : out) {
            item._score = 0;
            item._positions.clear();
        }
        return out;
    }

    const fuzzy::Query fq(q);
    // Holds an index rather than a copy of the item, so only the results that survive the cut are
    // copied. The key is computed once here instead of in every comparison.
    struct Scored {
        std::size_t index;
        int score;
        std::vector<int> positions;
        std::u32string key;
    };
    std::vector<Scored> scored;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const PaletteItem& item = items[i];
        fuzzy::Match m = fuzzy::best_match(fq, {&item.title, &item.subtitle, &item.keywords});
        // Tested before the bonuses, so being recent or of a high kind cannot bring in an item
        // that does not match. The penalty below may still push a matching item to zero or less;
        // it then stays in the list, further down.
        if (m.score <= 0) continue;
        // A server with match score 50 gets 54 and an action with the same match gets 51.
        int score = m.score + _kind_priority(item.kind);
        if (recent.contains(item.id)) score += _RECENT_BONUS;
        if (!item.enabled) score -= _DISABLED_PENALTY;
        scored.push_back({i, score, std::move(m.positions), sort_key(item.title)});
    }
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        // Equal scores fall back to the title; if that is equal too, the stable sort keeps the
        // provider's order.
        return a.key < b.key;
    });
    const std::size_t n = std::min<std::size_t>(scored.size(), _MAX_RESULTS);
    out.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        PaletteItem item = items[scored[k].index];
        item._score = scored[k].score;
        item._positions = std::move(scored[k].positions);
        out.push_back(std::move(item));
    }
    return out;
}

// Newest first, as _remember writes it. A stored value that is not an array counts as an empty
// list.
QStringList _read_recent() {
    const auto value = app_settings::get(_RECENT_KEY);
    QStringList out;
    if (!value.is_array()) return out;
    for (const auto& element : value)
        out.append(element_text(element));
    return out;
}

// Moves the id to the front without duplicating it: with a, b, c stored, remembering c stores c,
// a, b. Only the first _RECENT_MAX entries are written back.
void _remember(const QString& id) {
    QStringList recent = _read_recent();
    recent.removeAll(id);
    recent.prepend(id);
    app_settings::Json list = app_settings::Json::array();
    for (int i = 0; i < recent.size() && i < _RECENT_MAX; ++i)
        list.push_back(recent[i].toStdString());
    app_settings::set_value(_RECENT_KEY, list);
}

// Adding count after the first remainder is needed because % keeps the sign in C++: from row 0 of
// 5 with step -1, (-1 % 5 + 5) % 5 gives 4, the last row. Steps longer than the list wrap as well,
// and an empty list gives -1.
int _wrap(int current, int step, int count) {
    if (count <= 0) return -1;
    return ((current + step) % count + count) % count;
}

// Native text follows the platform, and Qt maps CTRL to the Command key on macOS.
QString palette_shortcut_text() {
    return QKeySequence(Qt::CTRL | Qt::Key_K).toString(QKeySequence::NativeText);
}

// ---- the search field ----

void _SearchEdit::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Down:
        case Qt::Key_Tab:
            emit navigate(1);
            return;
        case Qt::Key_Up:
        case Qt::Key_Backtab:
            emit navigate(-1);
            return;
        case Qt::Key_PageDown:
            emit navigate(_PAGE_STEP);
            return;
        case Qt::Key_PageUp:
            emit navigate(-_PAGE_STEP);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The flag tells whether Ctrl was held and travels through run_current to the item's
            // invoke as its alt argument.
            emit accepted(event->modifiers().testFlag(Qt::ControlModifier));
            return;
        default:
            QLineEdit::keyPressEvent(event);
    }
}

// ---- rows ----

_ResultDelegate::_ResultDelegate(CommandPalette* palette)
    : QStyledItemDelegate(palette), palette_(palette) {}

QSize _ResultDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), _ROW_HEIGHT};
}

// Takes its content from the palette's results by row number, not from the model index. A row
// outside the results paints nothing.
void _ResultDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const auto& results = palette_->results();
    const int row = index.row();
    if (row < 0 || row >= static_cast<int>(results.size())) return;
    const PaletteItem& item = results[static_cast<std::size_t>(row)];
    const QRect r = option.rect;
    const bool selected = option.state.testFlag(QStyle::State_Selected);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    if (selected) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(theme::BG_CARD_HOVER));
        painter->drawRoundedRect(r.adjusted(2, 2, -2, -2), theme::RADIUS_SM, theme::RADIUS_SM);
        painter->setPen(QPen(QColor(theme::ACCENT), 2));
        painter->drawLine(QPointF(r.left() + 3, r.top() + 8),
                          QPointF(r.left() + 3, r.bottom() - 8));
    }

    // Disabled wins over selected, so a selected disabled row keeps its grey icon.
    const char* icon_colour =
        !item.enabled ? theme::TEXT_DISABLED : (selected ? theme::ACCENT : theme::TEXT_DIM);
    nav_icon(item.icon, QString::fromLatin1(icon_colour), ICON_SIZE)
        .paint(painter, QRect(r.left() + 14, r.top() + 8, ICON_SIZE, ICON_SIZE));

    const QString badge = item.badge.isEmpty() ? _kind_label(item.kind) : item.badge;
    const QFontMetrics metrics(option.font);
    const int badge_width = metrics.horizontalAdvance(badge) + 16;
    // In a row 600 px wide with a badge_width of 56, the text gets 600 - 42 - 56 - 24 = 478 px and
    // ends at 520, 12 px before the badge area at 532. The minimum keeps the width positive in
    // narrow rows or with long badges.
    const int text_width = std::max(MIN_TEXT_WIDTH, r.width() - TEXT_LEFT - badge_width - 24);

    if (QTextDocument* doc = palette_->_title_document(row, text_width)) {
        painter->save();
        // The document draws from its own origin, so the painter is moved to the title's place;
        // the inner save and restore keep this shift and the clip away from the drawing below.
        painter->translate(r.left() + TEXT_LEFT, r.top() + 5);
        // A title too long for one line wraps inside the document, and the 20 px clip hides the
        // further lines.
        const QRect clip(0, 0, text_width, 20);
        painter->setClipRect(clip);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = clip;
        doc->documentLayout()->draw(painter, context);
        painter->restore();
    }

    QString second = item.subtitle;
    // A disabled item shows why it is unavailable in place of its subtitle.
    if (!item.enabled && !item.disabled_reason.isEmpty()) second = item.disabled_reason;
    QFont small = option.font;
    small.setPixelSize(theme::FONT_XS);
    if (!second.isEmpty()) {
        painter->setFont(small);
        painter->setPen(QColor(item.enabled ? theme::TEXT_DIM : theme::WARNING));
        // Cut in the font it is drawn in.
        const QString cut = QFontMetrics(small).elidedText(second, Qt::ElideRight, text_width);
        painter->drawText(QRect(r.left() + TEXT_LEFT, r.top() + 25, text_width, 18),
                          Qt::AlignLeft | Qt::AlignVCenter, cut);
    }
    painter->setFont(small);
    painter->setPen(QColor(theme::TEXT_DISABLED));
    // QRect::right() is left + width - 1, hence the + 1: the badge area ends exactly 12 px before
    // the row's edge.
    painter->drawText(QRect(r.right() - 12 - badge_width + 1, r.top(), badge_width, r.height()),
                      Qt::AlignRight | Qt::AlignVCenter, badge);
    painter->restore();
}

// ---- the dialog ----

CommandPalette::CommandPalette(Provider provider, QWidget* parent)
    : QDialog(parent), provider_(std::move(provider)) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // Lets the corners outside the card's rounded border show through; without it the frameless
    // window would be a full rectangle.
    setAttribute(Qt::WA_TranslucentBackground, true);
    setModal(true);
    setFixedSize(_PALETTE_WIDTH, palette_height());

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new QFrame(this);
    card->setObjectName("Card");
    card->setStyleSheet(QString("QFrame#Card { background: %1; border: 1px solid %2; "
                                "border-radius: %3px; }")
                            .arg(theme::BG_POPUP, theme::BORDER)
                            .arg(theme::RADIUS_LG));
    outer->addWidget(card);

    auto* box = new QVBoxLayout(card);
    box->setContentsMargins(14, 12, 14, 10);
    box->setSpacing(8);

    search_ = new _SearchEdit(card);
    search_->setObjectName("SearchField");
    search_->setPlaceholderText(i18n::tr("palette.placeholder"));
    search_->setStyleSheet(QString("QLineEdit#SearchField { font-size: %1px; padding: 10px 16px; }")
                               .arg(theme::FONT_MD));
    box->addWidget(search_);

    list_ = new QListWidget(card);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setStyleSheet("QListWidget { background: transparent; }");
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // setItemDelegate does not take ownership; the delegate belongs to the palette through its
    // parent.
    list_->setItemDelegate(new _ResultDelegate(this));
    // Clicking a row leaves the focus in the search field, so typing and the arrow keys keep
    // working.
    list_->setFocusPolicy(Qt::NoFocus);
    box->addWidget(list_, 1);

    empty_ = new QLabel(i18n::tr("palette.nothing_found"), card);
    empty_->setObjectName("Subtitle");
    empty_->setAlignment(Qt::AlignCenter);
    empty_->hide();
    // Has the same stretch as the list. refilter shows exactly one of the two, so the message
    // fills the space the list leaves.
    box->addWidget(empty_, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(6, 2, 6, 0);
    footer->setSpacing(14);
    key_hint_ = new QLabel(i18n::tr("palette.hint_keys"), card);
    key_hint_->setObjectName("Caption");
    key_hint_->setTextFormat(Qt::PlainText);
    alt_hint_ = new QLabel(card);
    alt_hint_->setObjectName("Caption");
    alt_hint_->setTextFormat(Qt::PlainText);
    footer->addWidget(key_hint_);
    footer->addStretch(1);
    footer->addWidget(alt_hint_);
    box->addLayout(footer);

    connect(search_, &QLineEdit::textChanged, this, [this] { refilter(); });
    connect(search_, &_SearchEdit::navigate, this, &CommandPalette::navigate);
    connect(search_, &_SearchEdit::accepted, this, &CommandPalette::run_current);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // run_current acts on the current row, so the clicked item must become current first. A
        // click never asks for the alternative action.
        list_->setCurrentItem(item);
        run_current(false);
    });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { update_alt_hint(); });
}

// Defined here, where QTextDocument is a complete type, as deleting the cached documents requires.
CommandPalette::~CommandPalette() = default;

// Items and recent ids are read anew at each opening and then stay fixed while the user types.
void CommandPalette::open_palette(const QString& prefill) {
    items_ = provider_ ? provider_() : std::vector<PaletteItem>{};
    recent_ = _read_recent();
    {
        // refilter is called explicitly below, because setText emits nothing when the text is
        // unchanged; blocking the signal avoids filtering twice when it does change.
        const QSignalBlocker block(search_);
        search_->setText(prefill);
    }
    // With the prefill selected, the first typed character replaces it.
    search_->selectAll();
    reset_key_hint();
    refilter();
    place();
    show();
    raise();
    activateWindow();
    search_->setFocus(Qt::PopupFocusReason);
}

int CommandPalette::current_row() const {
    return list_->currentRow();
}

// Builds a row's title document on first use and keeps it for later repaints. The palette owns the
// returned document, and the pointer is valid only until the next refilter.
QTextDocument* CommandPalette::_title_document(int row, int width) const {
    if (row < 0 || row >= static_cast<int>(results_.size())) return nullptr;
    auto& slot = documents_[static_cast<std::size_t>(row)];
    if (!slot) {
        const PaletteItem& item = results_[static_cast<std::size_t>(row)];
        slot = std::make_unique<QTextDocument>();
        slot->setDocumentMargin(0);
        slot->setDefaultFont(list_->font());
        // Both values go into one arg call, which substitutes them in a single pass, so a title
        // containing "%1" is left intact.
        slot->setHtml(QString("<span style=\"color:%1\">%2</span>")
                          .arg(item.enabled ? theme::TEXT : theme::TEXT_DISABLED,
                               fuzzy::highlight_html(item.title, item._positions, theme::ACCENT)));
    }
    // Setting the width lays the text out again, so it is done only when the width has changed.
    if (static_cast<int>(slot->textWidth()) != width) slot->setTextWidth(width);
    return slot.get();
}

// Replaces results, documents and rows in step; a row painted against an older list would show the
// wrong item.
void CommandPalette::refilter() {
    results_ = rank(items_, search_->text(), recent_);
    documents_.clear();
    documents_.resize(results_.size());
    {
        // Keeps currentRowChanged from firing during the rebuild; that is why update_alt_hint is
        // called directly at the end.
        const QSignalBlocker block(list_);
        list_->clear();
        for (std::size_t i = 0; i < results_.size(); ++i) {
            // Constructing the item with the list as parent also appends it. It stays blank, as
            // the delegate draws the content.
            auto* row = new QListWidgetItem(list_);
            row->setSizeHint(QSize(0, _ROW_HEIGHT));
        }
        // The best result is preselected, so Enter runs it at once.
        if (!results_.empty()) list_->setCurrentRow(0);
    }
    list_->setVisible(!results_.empty());
    empty_->setVisible(results_.empty());
    update_alt_hint();
}

void CommandPalette::navigate(int step) {
    const int next = _wrap(list_->currentRow(), step, list_->count());
    if (next < 0) return;
    list_->setCurrentRow(next);
    list_->scrollToItem(list_->item(next));
    update_alt_hint();
}

// Runs the current item, or does nothing when there is none. A disabled item leaves the palette
// open, shows its reason in the footer and is not remembered.
void CommandPalette::run_current(bool alt) {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(results_.size())) return;
    // A copy, because invoke could open the palette again, and refilter would then replace
    // results_ during the call.
    const PaletteItem item = results_[static_cast<std::size_t>(row)];
    if (!item.enabled) {
        key_hint_->setText(item.disabled_reason.isEmpty() ? i18n::tr("palette.unavailable")
                                                          : item.disabled_reason);
        key_hint_->setStyleSheet(QString("color: %1;").arg(theme::WARNING));
        return;
    }
    _remember(item.id);
    // The modal dialog is closed before the action runs, so that a window opened by the action is
    // not blocked by it.
    accept();
    if (item.invoke) item.invoke(alt);
}

void CommandPalette::update_alt_hint() {
    const int row = list_->currentRow();
    alt_hint_->setText(row >= 0 && row < static_cast<int>(results_.size())
                           ? results_[static_cast<std::size_t>(row)].alt_hint
                           : QString());
}

void CommandPalette::reset_key_hint() {
    key_hint_->setText(i18n::tr("palette.hint_keys"));
    key_hint_->setStyleSheet({});
}

// Clears a warning left by a disabled item, whichever way the palette was closed.
void CommandPalette::hideEvent(QHideEvent* event) {
    reset_key_hint();
    QDialog::hideEvent(event);
}

// Centres the palette horizontally over the parent's window, with its top a sixth of the window's
// height down but at least 40 px: 150 px for a height of 900, 40 px for 200. Without a parent the
// position is left alone.
void CommandPalette::place() {
    QWidget* parent = parentWidget();
    if (!parent) return;
    const QRect g = parent->window()->geometry();
    // The difference is negative when the window is narrower than the palette. Floor rounds -3 /
    // 2.0 down to -2, where integer division would give -1.
    const int x = g.x() + static_cast<int>(std::floor((g.width() - _PALETTE_WIDTH) / 2.0));
    const int y = g.y() + std::max(40, g.height() / 6);
    move(x, y);
}

}  // namespace tv
