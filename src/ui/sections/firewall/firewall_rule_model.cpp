/*
 * Turns a list of firewall rules into a table of six columns, one row per rule. set_rules replaces
 * the whole list inside a model reset; after that the view pulls cells through data, which takes
 * its text from the static cell_text. Two helpers map an action word to a translation key and to a
 * colour, and return null for a word they don't know, so that their callers fall back.
 */
#include "ui/sections/firewall/firewall_rule_model.h"

#include <QColor>

#include "core/i18n.h"
#include "theme/theme.h"

namespace tv {

namespace {

const char* action_key(const QString& action) {
    if (action == QLatin1String(firewall::ALLOW)) return "firewall.action_allow";
    if (action == QLatin1String(firewall::DENY)) return "firewall.action_deny";
    if (action == QLatin1String(firewall::REJECT)) return "firewall.action_reject";
    return nullptr;
}

// Null leaves the cell in the view's own text colour, as data then returns an empty QVariant.
const char* action_colour(const QString& action) {
    if (action == QLatin1String(firewall::ALLOW)) return theme::SUCCESS;
    if (action == QLatin1String(firewall::DENY)) return theme::DANGER;
    if (action == QLatin1String(firewall::REJECT)) return theme::WARNING;
    return nullptr;
}

}  // namespace

// The reset makes indexes into the old list invalid and drops the view's selection, so picked rows
// must be read before this runs.
void FirewallRuleModel::set_rules(std::vector<firewall::Rule> rules) {
    beginResetModel();
    rules_ = std::move(rules);
    endResetModel();
}

int FirewallRuleModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rules_.size());
}

int FirewallRuleModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

QString FirewallRuleModel::cell_text(const firewall::Rule& r, int column, int row) {
    static const QString dash = QStringLiteral("—");
    switch (column) {
        case COL_NUM: {
            // The handle when it is the tool's own number; else the place in
            // the list, the handle being shown in the other columns already.
            bool number = false;
            // Handle "12" shows as 12; a handle made of words in row 2 shows as 3, since rows
            // count from 0.
            r.handle.toInt(&number);
            return number ? r.handle : QString::number(row + 1);
        }
        case COL_ACTION:
            // Jumps are tested first, because they are shown by their target whatever the action
            // holds.
            if (r.kind == QLatin1String(firewall::KIND_JUMP))
                return i18n::tr("firewall.action_jump", {{"target", r.target}});
            if (const char* key = action_key(r.action)) return i18n::tr(key);
            return r.action.isEmpty() ? dash : r.action;
        case COL_TARGET:
            // The family as the tool holds it: ufw's listing prints a rule of
            // one family like one of both.
            if (r.family == QLatin1String(firewall::FAMILY_V6))
                return r.describe_target() + QStringLiteral("  (v6)");
            // A rule that has a chain gets no v4 mark, while the v6 mark above is given with or
            // without one.
            if (r.family == QLatin1String(firewall::FAMILY_V4) && r.chain.isEmpty())
                return r.describe_target() + QStringLiteral("  (v4)");
            return r.describe_target();
        case COL_PROTO:
            return r.proto.isEmpty() ? dash : r.proto;
        case COL_SOURCE:
            return r.source.isEmpty() ? i18n::tr("firewall.source_any") : r.source;
        case COL_RAW:
            return r.raw;
        default:
            return {};
    }
}

QVariant FirewallRuleModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= rules_.size()) return {};
    const firewall::Rule& r = rules_[size_t(index.row())];
    if (role == Qt::DisplayRole) return cell_text(r, index.column(), index.row());
    if (role == RULE_ROLE && index.column() == COL_NUM) return QVariant::fromValue(r);
    if (role == Qt::ForegroundRole && index.column() == COL_ACTION &&
        r.kind != QLatin1String(firewall::KIND_JUMP)) {
        if (const char* colour = action_colour(r.action)) return QColor(colour);
    }
    return {};
}

QVariant FirewallRuleModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static constexpr const char* KEYS[COLUMNS] = {"firewall.col_num",    "firewall.col_action",
                                                  "firewall.col_target", "firewall.col_proto",
                                                  "firewall.col_source", "firewall.col_raw"};
    // The range check guards the array: a section of -1 or 6 gives an empty value and KEYS is not
    // read.
    return section >= 0 && section < COLUMNS ? i18n::tr(KEYS[section]) : QVariant();
}

}  // namespace tv
