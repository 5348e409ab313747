#pragma once

// The fifteen sections of an open connection and the row of pills that
// switches between them.

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QHash>
#include <QScrollArea>
#include <QString>
#include <array>

class QButtonGroup;
class QPushButton;

namespace tv {

struct SectionItem {
    const char* id;
    const char* label_key;
    const char* icon;  // a nav_icon kind
};

inline constexpr std::array<SectionItem, 15> SECTION_ITEMS = {{
    {"home", "sidebar.home", "grid"},
    {"metrics", "sidebar.metrics", "chart"},
    {"terminal", "sidebar.terminal", "terminal"},
    {"files", "sidebar.files", "folder"},
    {"sql", "sidebar.sql", "database"},
    {"mysql_logs", "sidebar.mysql_logs", "filter"},
    {"network", "sidebar.network", "globe"},
    {"docker", "sidebar.docker", "box"},
    {"firewall", "sidebar.firewall", "shield"},
    {"users", "sidebar.users", "users"},
    {"logs", "sidebar.logs", "list"},
    {"disks", "sidebar.disks", "disk"},
    {"apps", "sidebar.apps", "download"},
    {"ai_chat", "sidebar.ai_chat", "spark"},
    {"ai_agent", "sidebar.ai_agent", "wand"},
}};

// The fade with an arrow over a cut end of the bar. It hides whatever pills are
// cut at that end and, clicked, scrolls them into view.
class SectionBarCue : public QAbstractButton {
    Q_OBJECT
  public:
    SectionBarCue(Qt::Edge edge, QWidget* parent);
    Qt::Edge edge() const { return edge_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The wheel over a cue scrolls the bar beneath it.
    void wheelEvent(QWheelEvent* event) override;

  private:
    Qt::Edge edge_;
};

class SectionBar : public QScrollArea {
    Q_OBJECT
  public:
    static constexpr int HEIGHT = 46;
    static constexpr int ICON_SIZE = 16;
    static constexpr int SPACING = 4;
    // The narrowest a cue gets; it widens to hide the whole of a cut pill.
    static constexpr int CUE_WIDTH = 32;
    // A pill brought into view lands this far from the edge, clear of the cue.
    static constexpr int VISIBLE_MARGIN = CUE_WIDTH + SPACING;

    explicit SectionBar(QWidget* parent = nullptr);

    // Checks the pill without emitting navigate and scrolls it into view;
    // an unknown id changes nothing.
    void set_current(const QString& id);
    QString current() const;
    QPushButton* pill(const QString& id) const { return pills_.value(id); }
    // The cue over the left or right end; hidden while nothing is cut there.
    SectionBarCue* cue(Qt::Edge edge) const;

  signals:
    void navigate(const QString& id);

  protected:
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void paint_icon(const QString& id, bool checked);
    // Scrolls the least that shows the pill whole and clear of both cues.
    void reveal(QPushButton* pill);
    // Places the cues over whatever is cut at each end.
    void update_cues();
    // A cue's click: the pills it hides come into view, a page at a time.
    void page(Qt::Edge edge);

    QList<QPushButton*> ordered_;
    // Where and when a cue last paged: the pills moved under a resting
    // pointer, so a second click there right after is the cue's, not a pill's.
    QElapsedTimer paged_;
    QPoint paged_at_;

    QHash<QString, QPushButton*> pills_;
    QHash<QString, QString> icons_;
    QButtonGroup* group_;
    SectionBarCue* left_cue_;
    SectionBarCue* right_cue_;
};

}  // namespace tv
