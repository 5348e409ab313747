#pragma once

// The fifteen sections of an open connection and the row of pills that
// switches between them.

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

class SectionBar : public QScrollArea {
    Q_OBJECT
  public:
    static constexpr int HEIGHT = 46;
    static constexpr int ICON_SIZE = 16;
    static constexpr int VISIBLE_MARGIN = 24;

    explicit SectionBar(QWidget* parent = nullptr);

    // Checks the pill without emitting navigate and scrolls it into view;
    // an unknown id changes nothing.
    void set_current(const QString& id);
    QString current() const;
    QPushButton* pill(const QString& id) const { return pills_.value(id); }

  signals:
    void navigate(const QString& id);

  protected:
    void wheelEvent(QWheelEvent* event) override;

  private:
    void paint_icon(const QString& id, bool checked);

    QHash<QString, QPushButton*> pills_;
    QHash<QString, QString> icons_;
    QButtonGroup* group_;
};

}  // namespace tv
