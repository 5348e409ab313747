/*
 * Serves a query result to a table view. set_result() replaces columns and rows together inside a
 * model reset, and data() then derives text, font, colour and alignment from the kind of each
 * value when the view asks. Cells are read-only here, and a reset drops the view's selection.
 */
#include "ui/sections/sql/sql_result_model.h"

#include <QApplication>
#include <QFont>
#include <QPalette>

#include "theme/theme.h"

namespace tv {

using sql::ValueKind;

// Both members change between begin and end of the reset, so a view does not see new columns over
// old rows.
void SQLResultModel::set_result(std::vector<std::string> columns, std::vector<sql::Row> rows) {
    beginResetModel();
    columns_.clear();
    for (const auto& c : columns)
        columns_ << QString::fromStdString(c);
    rows_ = std::move(rows);
    endResetModel();
}

void SQLResultModel::clear() {
    set_result({}, {});
}

int SQLResultModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a cell, and cells of a table have no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

int SQLResultModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

QString SQLResultModel::cell_text(const sql::Value& v) {
    switch (v.kind) {
        case ValueKind::Null:
            return "NULL";
        case ValueKind::Bytes:
            // Binary data is shown by size, so 16 bytes read "<16 bytes>".
            return "<" + QString::number(v.data.size()) + " bytes>";
        default:
            return QString::fromUtf8(v.data.data(), qsizetype(v.data.size()));
    }
}

QVariant SQLResultModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
    const auto& row = rows_[size_t(index.row())];
    // A row may hold fewer values than there are columns; the absent cells stay blank.
    if (size_t(index.column()) >= row.size()) return {};
    const sql::Value& v = row[size_t(index.column())];
    switch (role) {
        case Qt::DisplayRole:
            return cell_text(v);
        case Qt::FontRole:
            // Italics and the dimmer colour below tell a real NULL from a text value that reads
            // "NULL".
            if (v.is_null()) {
                QFont f = theme::mono_font(theme::FONT_SM);
                f.setItalic(true);
                return f;
            }
            return {};
        case Qt::ForegroundRole:
            if (v.is_null()) return QApplication::palette().color(QPalette::PlaceholderText);
            return {};
        case Qt::TextAlignmentRole:
            if (v.kind == ValueKind::Bool) return int(Qt::AlignCenter);
            if (v.kind == ValueKind::Int || v.kind == ValueKind::Float) {
                return int(Qt::AlignRight | Qt::AlignVCenter);
            }
            return {};
        default:
            return {};
    }
}

QVariant SQLResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) {
        return section < columns_.size() ? QVariant(columns_[section]) : QVariant();
    }
    // Row numbers start at 1, so section 0 is labelled 1.
    return section + 1;
}

}  // namespace tv
