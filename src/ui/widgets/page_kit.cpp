/*
 * Builds the widgets that section pages share, shortens server text for display, and holds the
 * state changes behind JobGate. Each job carries the generation it started in, and drop() raises
 * that number so that older outcomes fail the test in end(). A current outcome opens the gate,
 * runs its handler and then calls next(), which starts the oldest queued job.
 */
#include "ui/widgets/page_kit.h"

#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"

namespace tv {

namespace {
constexpr int HEADER_ICON = 22;
constexpr int BUTTON_ICON = 14;
}  // namespace

QVBoxLayout* page_column(QWidget* page, int spacing) {
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(spacing);
    return column;
}

PageHeader add_page_header(QVBoxLayout* column, QWidget* page, const QString& title,
                           const QString& subtitle, const QString& icon) {
    PageHeader header;
    header.row = new QHBoxLayout();
    if (!icon.isEmpty()) {
        auto* picture = new QLabel(page);
        picture->setPixmap(nav_icon(icon, theme::TEXT_DIM, HEADER_ICON).pixmap(HEADER_ICON));
        header.row->addWidget(picture);
    }
    header.title = new QLabel(title, page);
    header.title->setObjectName("Title");
    header.title->setTextFormat(Qt::PlainText);
    header.row->addWidget(header.title);
    // The stretch takes up the free width, so buttons added to the row afterwards line up on the
    // right.
    header.row->addStretch(1);
    column->addLayout(header.row);
    if (!subtitle.isEmpty()) header.subtitle = add_status_row(column, page, subtitle);
    return header;
}

QPushButton* header_button(QWidget* page, const QString& text, const char* style,
                           const QString& icon) {
    auto* button = icon.isEmpty()
                       ? new QPushButton(text, page)
                       : new QPushButton(nav_icon(icon, theme::TEXT_DIM, BUTTON_ICON), text, page);
    button->setObjectName(QString::fromLatin1(style));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The character limit is applied before the lines are counted. With max_lines 2, "a\nb\nc" is cut
// at its second line break, where the count reaches 3, and gives "a\nb…".
QString server_words(const QString& text, int max_lines, int max_chars) {
    QStringView shown = QStringView(text).trimmed();
    bool cut = false;
    if (shown.size() > max_chars) {
        shown = shown.left(max_chars);
        cut = true;
    }
    int lines = 1;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\n' && ++lines > max_lines) {
            shown = shown.left(i);
            cut = true;
            break;
        }
    }
    // A cut can leave blanks at the new end, so the text is trimmed again before the mark, which
    // comes on top of max_chars.
    QString out = shown.trimmed().toString();
    out.remove('\r');
    if (cut) out += QChar(0x2026);
    return out;
}

QLabel* add_status_row(QVBoxLayout* column, QWidget* page, const QString& text) {
    auto* status = new QLabel(text, page);
    status->setObjectName("Subtitle");
    status->setTextFormat(Qt::PlainText);
    status->setWordWrap(true);
    column->addWidget(status);
    return status;
}

void warn(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Warning, i18n::tr("common.app_name"), text, QMessageBox::Ok,
                    parent);
    box.setTextFormat(Qt::PlainText);
    // Blocks in a nested event loop until the box is closed, so other events can run before this
    // returns.
    box.exec();
}

JobGate::JobGate(QObject* parent, WhenBusy when_busy)
    : QObject(parent), pool_(new WorkerPool(this)), when_busy_(when_busy) {}

// The running job is not stopped. If it started in generation 0, its outcome meets generation 1
// and is ignored, while a new job may already hold the gate.
void JobGate::drop() {
    ++generation_;
    busy_ = false;
    queue_.clear();
}

bool JobGate::wait(int ms) {
    // job_ is the job started last; it is null before the first one and again once its worker
    // object is deleted, and both count as finished.
    return !job_ || job_->wait(QDeadlineTimer(ms));
}

bool JobGate::end(int generation) {
    // An outdated outcome must leave busy_ alone, because it may now belong to a newer job.
    if (generation != generation_) return false;
    busy_ = false;
    return true;
}

void JobGate::next() {
    // The handler that ran just before may have started a job itself; the queue then waits for
    // that one. The entry leaves the queue before it is called.
    if (!busy_ && !queue_.isEmpty()) queue_.dequeue()();
}

}  // namespace tv
