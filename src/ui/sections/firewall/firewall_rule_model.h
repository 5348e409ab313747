#pragma once

// The listed rules as a table model: the view asks for the visible cells
// only, so ten thousand rules cost no widgets.

#include <QAbstractTableModel>
#include <vector>

#include "core/admin/firewall_state.h"

namespace tv {

class FirewallRuleModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { COL_NUM, COL_ACTION, COL_TARGET, COL_PROTO, COL_SOURCE, COL_RAW, COLUMNS };
    // The row's Rule, in the first cell.
    static constexpr int RULE_ROLE = Qt::UserRole;

    using QAbstractTableModel::QAbstractTableModel;

    void set_rules(std::vector<firewall::Rule> rules);
    const std::vector<firewall::Rule>& rules() const { return rules_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // What each cell reads; `row` numbers rules whose handle is no number
    // (ufw's rule words, firewalld's entries).
    static QString cell_text(const firewall::Rule& rule, int column, int row = 0);

  private:
    std::vector<firewall::Rule> rules_;
};

}  // namespace tv

Q_DECLARE_METATYPE(tv::firewall::Rule)
