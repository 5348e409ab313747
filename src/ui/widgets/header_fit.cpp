#include "ui/widgets/header_fit.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionHeader>
#include <algorithm>

namespace tv {

int header_section_width(const QHeaderView* header, int section) {
    const QAbstractItemModel* model = header->model();
    if (!model) return 0;
    QStyleOptionHeader option;
    option.initFrom(header);
    option.orientation = header->orientation();
    option.section = section;
    option.textAlignment = header->defaultAlignment();
    option.iconAlignment = Qt::AlignVCenter;
    option.text = model->headerData(section, header->orientation(), Qt::DisplayRole).toString();
    option.fontMetrics = header->fontMetrics();
    if (header->isSortIndicatorShown() && header->sortIndicatorSection() == section) {
        option.sortIndicator = header->sortIndicatorOrder() == Qt::AscendingOrder
                                   ? QStyleOptionHeader::SortDown
                                   : QStyleOptionHeader::SortUp;
    }
    return header->style()
        ->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header)
        .width();
}

// The view as its base: sizeHintForColumn is public there, protected on the
// tree and table classes that narrow it; it is the same virtual call.
void fit_column(QAbstractItemView* view, QHeaderView* header, int column) {
    header->resizeSection(
        column, std::max(view->sizeHintForColumn(column), header_section_width(header, column)));
}

}  // namespace tv
