/*
 * Shows the saved servers as grouped, filterable rows and turns clicks into signals that carry the
 * server's record. New servers, a search text, another active server or a toggled group all end in
 * _rebuild, which empties the list layout and fills it again from _grouped. Rows are kept in pool_
 * across rebuilds and reset by _row_for, while headers and the empty label are made anew each
 * time. Health updates skip the rebuild and go straight to the pooled rows. Outdated rows
 * therefore have to leave the pool before a rebuild, which set_state sees to.
 */
#include "ui/workspace/server_rail.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/i18n.h"
#include "core/pyformat.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/icons.h"

namespace tv {

namespace {

QPushButton* ghost_button(const QString& icon_kind, const QString& tooltip, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName("Ghost");
    button->setIcon(nav_icon(icon_kind, theme::TEXT_DIM, 16));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(tooltip);
    button->setFixedSize(30, 30);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

// --- ServerRow

ServerRow::ServerRow(const Connection& connection, bool connected, bool active,
                     const std::optional<metrics::HealthSnapshot>& health, QWidget* parent)
    : QFrame(parent), connection_(connection), connected_(connected) {
    setObjectName("Card");
    setCursor(Qt::PointingHandCursor);
    // The row is not polished yet, so this just sets the property and the style sheet picks it up
    // on first show.
    set_active(active);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 8, 6, 8);
    row->setSpacing(6);
    dot_ = new StatusDot("neutral", 8, this);
    row->addWidget(dot_);

    auto* text = new QVBoxLayout();
    text->setSpacing(0);
    name_label_ = new ElidedLabel(display_name(connection_), Qt::ElideRight, this);
    // The global sheet sets family and size only, so the weight holds.
    QFont name_font = name_label_->font();
    name_font.setWeight(QFont::DemiBold);
    name_label_->setFont(name_font);
    text->addWidget(name_label_);
    address_label_ = new ElidedLabel(plain_address(), Qt::ElideRight, this);
    address_label_->setObjectName("Caption");
    text->addWidget(address_label_);
    row->addLayout(text, 1);

    menu_button_ = new QPushButton(this);
    menu_button_->setObjectName("Ghost");
    menu_button_->setIcon(nav_icon("dots", theme::TEXT_DIM, 14));
    menu_button_->setIconSize(QSize(14, 14));
    menu_button_->setFixedSize(26, 26);
    menu_button_->setCursor(Qt::PointingHandCursor);
    connect(menu_button_, &QPushButton::clicked, this, &ServerRow::open_menu);
    row->addWidget(menu_button_);

    // Last, because it writes to both the dot and the address label, which have to exist by now.
    set_health(health);
}

QString ServerRow::plain_address() const {
    return QStringLiteral("%1@%2:%3")
        .arg(connection_.username, connection_.host)
        .arg(connection_.port);
}

// The plain address goes back first because set_health replaces the text only when there is a load
// to show. Without it, a reused row could keep the load line of an earlier snapshot.
void ServerRow::reset(bool active, const std::optional<metrics::HealthSnapshot>& health) {
    set_active(active);
    address_label_->setText(plain_address());
    set_health(health);
}

// active_ starts out false, so a new inactive row would look unchanged on its first call. The
// isValid() test lets that call through, and the property ends up as "false" instead of missing.
void ServerRow::set_active(bool active) {
    // Repolishing costs; a row not yet polished only needs the property.
    if (active == active_ && property("selected").isValid()) return;
    active_ = active;
    if (testAttribute(Qt::WA_WState_Polished)) {
        theme::set_card_selected(this, active);
    } else {
        setProperty("selected", active ? "true" : "false");
    }
}

// Sets the dot's colour and, when a load is known, swaps the port in the address line for load and
// uptime. A row built as not connected gets a neutral dot and keeps its text, whatever the
// snapshot says.
void ServerRow::set_health(const std::optional<metrics::HealthSnapshot>& health) {
    // Stored health of a closed server says nothing about it now.
    if (!connected_) {
        dot_->set_kind("neutral");
        return;
    }
    const std::string level = health ? health->level : metrics::HEALTH_UNKNOWN;
    // A headline that stopped coming (the tab's poller gave up) turns grey by
    // the cards' stale rule instead of showing a healthy server forever.
    const bool stale = health && !health->live && health->age_seconds() > STALE_AFTER;
    dot_->set_kind(stale ? QStringLiteral("neutral") : health_dot_kind(level, "success"));
    // Without a load the label is left as it stands, so the caller decides what it falls back to;
    // reset() puts the plain address there beforehand.
    if (!health || !health->load1) return;
    QString text = QStringLiteral("%1@%2  ·  LA %3")
                       .arg(connection_.username, connection_.host,
                            QString::fromStdString(pyformat::fixed(*health->load1, 2)));
    const QString uptime = texts::format_uptime(health->uptime_seconds);
    // The uptime and its separator are added together, so an empty uptime leaves no dangling dot
    // at the end.
    if (!uptime.isEmpty()) text += QStringLiteral(" · ") + uptime;
    address_label_->setText(text);
}

// The connect entry reuses clicked(), so choosing it does the same as a left click on the row.
// connected_ is fixed when the row is built, so the choice between the two entries stays right
// only while set_state replaces rows whose state changed.
QMenu* ServerRow::make_menu() {
    auto* menu = new QMenu(this);
    if (connected_) {
        connect(menu->addAction(i18n::tr("sidebar.disconnect")), &QAction::triggered, this,
                &ServerRow::disconnect_requested);
    } else {
        connect(menu->addAction(i18n::tr("connections.menu_connect")), &QAction::triggered, this,
                &ServerRow::clicked);
    }
    add_edit_delete(
        menu, this, [this] { emit edit_requested(); }, [this] { emit delete_requested(); });
    return menu;
}

void ServerRow::open_menu() {
    exec_menu_below(make_menu(), menu_button_);
}

// Acts on the press, not the release. The menu button handles its own left presses, so opening the
// menu does not also emit clicked(). Other buttons go on to the base class.
void ServerRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// --- ServerRail

ServerRail::ServerRail(QWidget* parent)
    : GlassPanel(parent, theme::RADIUS_LG, theme::color(theme::ACCENT), 225) {
    setObjectName("ServerRail");
    width_ = theme::RAIL_WIDTH;
    setFixedWidth(width_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 16, 12, 12);
    column->setSpacing(10);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    auto* title = new QLabel(i18n::tr("common.app_name"), this);
    title->setObjectName("Title");
    header->addWidget(title);
    header->addStretch();
    overview_button_ = ghost_button("grid", i18n::tr("rail.all_servers"), this);
    connect(overview_button_, &QPushButton::clicked, this, &ServerRail::overview_requested);
    header->addWidget(overview_button_);
    column->addLayout(header);

    search_ = new QLineEdit(this);
    search_->setObjectName("SearchField");
    search_->setPlaceholderText(i18n::tr("rail.search_placeholder"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // Trimmed and lower-cased once here, so _matches has to lower only the server's side.
        // Typing just spaces gives an empty filter, which matches every server.
        filter_ = text.trimmed().toLower();
        _rebuild();
    });
    column->addWidget(search_);

    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_host_ = new QWidget(scroll_);
    list_ = new QVBoxLayout(list_host_);
    list_->setContentsMargins(0, 0, 4, 0);
    list_->setSpacing(4);
    scroll_->setWidget(list_host_);
    column->addWidget(scroll_, 1);

    add_button_ = new QPushButton(i18n::tr("rail.add_server"), this);
    add_button_->setObjectName("Primary");
    add_button_->setIcon(nav_icon("plus", theme::ACCENT_ON, 16));
    add_button_->setIconSize(QSize(16, 16));
    add_button_->setCursor(Qt::PointingHandCursor);
    connect(add_button_, &QPushButton::clicked, this, &ServerRail::new_requested);
    column->addWidget(add_button_);

    auto* bottom = new QFrame(this);
    bottom->setObjectName("Card");
    auto* bottom_row = new QHBoxLayout(bottom);
    bottom_row->setContentsMargins(10, 8, 8, 8);
    bottom_row->addStretch();
    settings_button_ = ghost_button("gear", i18n::tr("sidebar.settings"), bottom);
    connect(settings_button_, &QPushButton::clicked, this, &ServerRail::settings_requested);
    bottom_row->addWidget(settings_button_);
    column->addWidget(bottom);

    // Needs list_host_ and list_ in place; with no servers set yet it shows the empty label.
    _rebuild();
}

// _row_for trusts a pooled row's record and connected flag, which are fixed at construction. The
// pool is therefore brought in line with the new servers before _rebuild draws on it.
void ServerRail::set_state(const std::vector<ConnectionStore::Record>& servers,
                           const QSet<QString>& connected_ids) {
    connections_ = copy_records(servers);
    connected_ = connected_ids;
    drop_changed(
        pool_, connections_, connected_, [](const ServerRow& w) { return w.is_connected(); },
        list_);
    _rebuild();
}

// Goes through pool_ and not rows_, so rows hidden by the search or a collapsed group are updated
// too. The copy in health_ serves rows that _row_for builds or resets later.
void ServerRail::set_health(const QHash<QString, metrics::HealthSnapshot>& health) {
    health_ = health;
    update_health(pool_, health_);
}

void ServerRail::set_active_id(const std::optional<QString>& id) {
    if (id == active_id_) return;
    active_id_ = id;
    _rebuild();
}

// From 1200 up the rail has its full width; below that it takes 0.24 of the window, but at least
// 208. A window of 800 gives 192, which is raised to 208. The final min keeps the result from
// exceeding RAIL_WIDTH.
int ServerRail::width_for(int window_width) {
    int width = theme::RAIL_WIDTH;
    if (window_width < _NARROW_BELOW) {
        width = std::max(_MIN_WIDTH, static_cast<int>(_NARROW_FACTOR * window_width));
    }
    return std::min(width, theme::RAIL_WIDTH);
}

void ServerRail::set_available_width(int window_width) {
    const int width = width_for(window_width);
    if (width == width_) return;
    width_ = width;
    setFixedWidth(width);
}

bool ServerRail::_matches(const Connection& c) const {
    if (filter_.isEmpty()) return true;
    // Joined on purpose, so that "web1 10.0" finds the end of a name and the
    // start of its host.
    const QString haystack = QStringList{c.name, c.host, c.username, c.group}.join(' ').toLower();
    return haystack.contains(filter_);
}

// Builds the groups in order of first appearance, then sorts. Keys are trimmed but keep their
// case: "web " and "web" share a group, while "Web" and "web" stay two groups that sort next to
// each other.
std::vector<ServerRail::Group> ServerRail::_grouped() const {
    std::vector<Group> groups;
    for (const Connection& c : connections_) {
        if (!_matches(c)) continue;
        const QString key = c.group.trimmed();
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const Group& g) { return g.first == key; });
        if (it == groups.end()) {
            groups.emplace_back(key, std::vector<Connection>{});
            // emplace_back may move the vector's storage, so the iterator is taken again before
            // use.
            it = std::prev(groups.end());
        }
        it->second.push_back(c);
    }
    for (Group& g : groups) {
        std::stable_sort(g.second.begin(), g.second.end(),
                         [](const Connection& a, const Connection& b) {
                             return display_name(a).toLower() < display_name(b).toLower();
                         });
    }
    // Named groups first by lower-case name, the unnamed one last.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        // When just one of the two is unnamed, a goes first exactly if b is the unnamed one. Names
        // are compared only when both or neither are empty.
        if (a.first.isEmpty() != b.first.isEmpty()) return b.first.isEmpty();
        return a.first.toLower() < b.first.toLower();
    });
    return groups;
}

// The count is of servers that match the current search, since _grouped has already filtered them.
// Upper case and the ungrouped text are for display only; the click handler captures the raw key,
// which is what collapsed_ stores.
QPushButton* ServerRail::_make_header(const QString& group, int count) {
    const bool collapsed = collapsed_.contains(group);
    const QString name = group.isEmpty() ? i18n::tr("rail.ungrouped") : group;
    auto* header = new QPushButton(list_host_);
    header->setObjectName("GroupHeaderButton");
    header->setFlat(true);
    header->setCursor(Qt::PointingHandCursor);
    header->setText(QStringLiteral("%1  %2  (%3)")
                        .arg(collapsed ? QStringLiteral("▸") : QStringLiteral("▾"), name.toUpper())
                        .arg(count));
    header->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; border: none; text-align: left;"
                       " padding: 6px 4px 2px 4px; color: %1; font-size: %2px; font-weight: 700; }"
                       " QPushButton:hover { color: %3; }")
            .arg(theme::TEXT_DIM)
            .arg(theme::FONT_XS)
            .arg(theme::TEXT));
    connect(header, &QPushButton::clicked, this, [this, group] { _toggle_group(group); });
    return header;
}

// collapsed_ is kept apart from the headers, so a group hidden by a search is still collapsed when
// it comes back.
void ServerRail::_toggle_group(const QString& group) {
    if (collapsed_.contains(group)) {
        collapsed_.remove(group);
    } else {
        collapsed_.insert(group);
    }
    _rebuild();
}

ServerRow* ServerRail::_row_for(const Connection& c) {
    // An empty active_id_ equals no id, so no row is marked active then.
    const bool active = active_id_ == c.id;
    const auto found = health_.constFind(c.id);
    const std::optional<metrics::HealthSnapshot> health =
        found == health_.cend() ? std::nullopt : std::optional<metrics::HealthSnapshot>(*found);
    // A reused row needs show() because _rebuild hid it when taking it out of the layout. Its
    // signals are already connected, so connecting again here would emit every request twice.
    if (ServerRow* row = pool_.value(c.id)) {
        row->reset(active, health);
        row->show();
        return row;
    }
    auto* row = new ServerRow(c, connected_.contains(c.id), active, health, list_host_);
    connect(row, &ServerRow::clicked, this,
            [this, row] { emit connect_requested(row->connection()); });
    connect(row, &ServerRow::edit_requested, this,
            [this, row] { emit edit_requested(row->connection()); });
    connect(row, &ServerRow::delete_requested, this,
            [this, row] { emit delete_requested(row->connection()); });
    connect(row, &ServerRow::disconnect_requested, this,
            [this, row] { emit disconnect_requested(row->connection()); });
    pool_.insert(c.id, row);
    return row;
}

void ServerRail::_rebuild() {
    // Filled while hidden, the list is laid out once when shown again rather
    // than once per added row.
    list_host_->hide();
    while (QLayoutItem* item = list_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            auto* row = qobject_cast<ServerRow*>(w);
            // Headers, the empty label and rows no longer in the pool are disposed of; pooled rows
            // survive for reuse. deleteLater is needed because a header's own click can lead here
            // through _toggle_group, and deleting it at once would destroy the button while it is
            // still emitting.
            if (!row || pool_.value(row->connection().id) != row) w->deleteLater();
        }
        // takeAt hands over the layout item, which must be freed; that does not delete the widget
        // it held.
        delete item;
    }
    // Cleared along with the layout, as these point to widgets that may just have been scheduled
    // for deletion.
    rows_.clear();
    headers_.clear();
    empty_label_ = nullptr;

    const std::vector<Group> groups = _grouped();
    if (groups.empty()) {
        empty_label_ = new QLabel(
            i18n::tr(filter_.isEmpty() ? "rail.no_servers" : "rail.nothing_found"), list_host_);
        empty_label_->setObjectName("Subtitle");
        empty_label_->setAlignment(Qt::AlignCenter);
        empty_label_->setWordWrap(true);
        list_->addWidget(empty_label_);
        list_->addStretch();
        list_host_->show();
        return;
    }

    // With only unnamed servers in view a header would add nothing. The collapsed check is skipped
    // as well, so a collapsed unnamed group still shows its rows when no header is there to open
    // it.
    const bool headerless = groups.size() == 1 && groups.front().first.isEmpty();
    for (const auto& [group, servers] : groups) {
        if (!headerless) {
            QPushButton* header = _make_header(group, static_cast<int>(servers.size()));
            headers_.append(header);
            list_->addWidget(header);
            // The header stays so the group can be opened again. Its rows are absent from rows_,
            // though any built earlier remain in pool_.
            if (collapsed_.contains(group)) continue;
        }
        for (const Connection& c : servers) {
            ServerRow* row = _row_for(c);
            rows_.insert(c.id, row);
            list_->addWidget(row);
        }
    }
    list_->addStretch();
    list_host_->show();
}

}  // namespace tv
