/*
 * Turns the saved servers into a grid of cards, filtered by the search field and wrapped to the
 * page's width. set_state and set_health store what they are given and hand it on to the cards;
 * typing and resizing lead to _rebuild_grid, which takes the servers from _visible and a card for
 * each from _card_for. pool_ keeps cards across rebuilds, while cards_ maps ids to the cards in
 * the grid now. Clicks on a card leave as signals that carry its connection.
 */
#include "ui/workspace/connections_screen.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/i18n.h"

namespace tv {

ConnectionsScreen::ConnectionsScreen(ConnectionStore& store, QWidget* parent)
    : QWidget(parent), store_(store) {
    setAttribute(Qt::WA_StyledBackground, true);

    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(24, 20, 24, 20);
    page->setSpacing(16);

    auto* header = new QHBoxLayout();
    auto* title = new QLabel(i18n::tr("connections.title"), this);
    title->setObjectName("Title");
    header->addWidget(title);
    header->addStretch();
    search_ = new QLineEdit(this);
    search_->setObjectName("SearchField");
    search_->setPlaceholderText(i18n::tr("connections.search_placeholder"));
    search_->setClearButtonEnabled(true);
    search_->setMaximumWidth(260);
    connect(search_, &QLineEdit::textChanged, this, [this] { _rebuild_grid(true); });
    header->addWidget(search_);
    new_button_ = new QPushButton(i18n::tr("connections.new"), this);
    new_button_->setObjectName("Primary");
    new_button_->setCursor(Qt::PointingHandCursor);
    connect(new_button_, &QPushButton::clicked, this, &ConnectionsScreen::new_requested);
    header->addWidget(new_button_);
    page->addLayout(header);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    grid_host_ = new QWidget(scroll_);
    grid_ = new QGridLayout(grid_host_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(_GRID_SPACING);
    scroll_->setWidget(grid_host_);
    page->addWidget(scroll_, 1);

    empty_label_ = new QLabel(this);
    empty_label_->setObjectName("Subtitle");
    empty_label_->setAlignment(Qt::AlignCenter);
    empty_label_->setText(i18n::tr("connections.empty_title") + '\n' +
                          i18n::tr("connections.empty_subtitle"));
    empty_label_->hide();
    page->addWidget(empty_label_);

    // Comes last, since set_state needs the search field, the grid and the empty label. No server
    // counts as connected yet.
    set_state(store_.all(), {});
}

void ConnectionsScreen::set_state(const std::vector<ConnectionStore::Record>& servers,
                                  const QSet<QString>& connected_ids) {
    servers_ = copy_records(servers);
    connected_ = connected_ids;
    // Runs before the rebuild because _card_for reuses a card left in pool_ without comparing its
    // record or connected state.
    drop_changed(
        pool_, servers_, connected_, [](const ConnectionCard& w) { return w.is_open(); }, grid_);
    // Forced, as the servers can change while the column count stays the same.
    _rebuild_grid(true);
}

// The copy in health_ also serves cards that _card_for builds later.
void ConnectionsScreen::set_health(const QHash<QString, metrics::HealthSnapshot>& health) {
    health_ = health;
    update_health(pool_, health_);
}

std::vector<Connection> ConnectionsScreen::_visible() const {
    // Trimming makes a search of spaces show every server; with both sides in lower case, " Web "
    // finds "web-1".
    const QString needle = search_->text().trimmed().toLower();
    if (needle.isEmpty()) return servers_;
    std::vector<Connection> out;
    // Each field on its own: a match never spans two fields here.
    for (const Connection& c : servers_) {
        if (c.name.toLower().contains(needle) || c.host.toLower().contains(needle) ||
            c.username.toLower().contains(needle) || c.group.toLower().contains(needle)) {
            out.push_back(c);
        }
    }
    return out;
}

int ConnectionsScreen::_columns_for_width() const {
    // Until a layout or the user has sized the page its width means nothing.
    if (!testAttribute(Qt::WA_Resized) || width() <= 0) return 3;
    // Each column needs 280 plus 16 pixels: a width of 1000 gives 1000 / 296 = 3 columns, and 250
    // gives 0, raised to 1 so that _rebuild_grid never divides by zero.
    return std::max(1, width() / (_CARD_MIN_WIDTH + _GRID_SPACING));
}

ConnectionCard* ConnectionsScreen::_card_for(const Connection& c) {
    if (ConnectionCard* card = pool_.value(c.id)) {
        card->refresh_last_used();
        if (card->isHidden()) card->show();
        return card;
    }
    auto* card = new ConnectionCard(c, connected_.contains(c.id), grid_host_);
    connect(card, &ConnectionCard::connect_clicked, this,
            [this, card] { emit connect_requested(card->connection()); });
    connect(card, &ConnectionCard::edit_clicked, this,
            [this, card] { emit edit_requested(card->connection()); });
    connect(card, &ConnectionCard::delete_clicked, this,
            [this, card] { emit delete_requested(card->connection()); });
    const auto found = health_.constFind(c.id);
    // A new card has missed earlier set_health calls, so it starts from health_, or from nullopt
    // if there is no snapshot.
    card->set_health(found == health_.cend() ? std::nullopt
                                             : std::optional<metrics::HealthSnapshot>(*found));
    pool_.insert(c.id, card);
    return card;
}

void ConnectionsScreen::_rebuild_grid(bool force) {
    const int columns = _columns_for_width();
    if (!force && columns == columns_) return;
    columns_ = columns;

    const std::vector<Connection> visible = _visible();
    QSet<QString> shown;
    bool building = false;
    for (const Connection& c : visible) {
        shown.insert(c.id);
        building = building || !pool_.contains(c.id);
    }
    // New cards are built while the grid is hidden, so that it is laid out
    // once rather than once per card; reused cards stay shown.
    if (building) grid_host_->hide();
    for (ConnectionCard* card : std::as_const(cards_)) {
        // removeWidget takes the card out of the layout only; it stays a child of grid_host_, so
        // it must be hidden when the search filters it out.
        grid_->removeWidget(card);
        if (!shown.contains(card->connection().id)) card->hide();
    }
    cards_.clear();
    // QGridLayout keeps its row count and stretches after widgets go, so an old filler row would
    // otherwise still take up space between cards.
    for (int r = 0; r < grid_->rowCount(); ++r)
        grid_->setRowStretch(r, 0);

    empty_label_->setVisible(visible.empty());
    int index = 0;
    for (const Connection& c : visible) {
        ConnectionCard* card = _card_for(c);
        grid_->addWidget(card, index / columns, index % columns, Qt::AlignTop);
        cards_.insert(c.id, card);
        ++index;
    }
    // The row below the last card takes the spare height: 7 cards in 3 columns end in row 6 / 3 =
    // 2, so row 3 stretches.
    if (index > 0) grid_->setRowStretch((index - 1) / columns + 1, 1);
    if (building) grid_host_->show();
}

void ConnectionsScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _rebuild_grid(false);
}

}  // namespace tv
