#pragma once

// The rows of one result as a table model: the view asks for visible cells
// only, so a large result costs no widgets.

#include <QAbstractTableModel>
#include <QStringList>

#include "core/sql/sql_client.h"

namespace tv {

class SQLResultModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    using QAbstractTableModel::QAbstractTableModel;

    void set_result(std::vector<std::string> columns, std::vector<sql::Row> rows);
    void clear();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // What a cell shows: "NULL", "<n bytes>", else the value's text form.
    static QString cell_text(const sql::Value& value);

  private:
    QStringList columns_;
    std::vector<sql::Row> rows_;
};

}  // namespace tv
