#pragma once

// The strip above the workspace's pages: rail toggle, status dot and context
// on the left; the palette button and the quick actions on the right. It keeps
// no workspace state: it shows what it is told and reports clicks.

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace tv {

class StatusDot;

class TopBar : public QWidget {
    Q_OBJECT
  public:
    explicit TopBar(QWidget* parent = nullptr);

    // The subtitle line shows only when not empty; connected turns the dot to
    // "success" and shows the disconnect button.
    void set_context(const QString& title, const QString& subtitle = {}, bool connected = false);
    // Compact: the palette button keeps only its icon.
    void set_compact(bool compact);
    // The shortcut as the platform writes it, e.g. "Ctrl+K".
    void set_palette_shortcut(const QString& shortcut);

    bool compact() const { return compact_; }
    QLabel* title_label() const { return title_; }
    QLabel* subtitle_label() const { return subtitle_; }
    StatusDot* dot() const { return dot_; }
    QPushButton* toggle_button() const { return toggle_; }
    QPushButton* palette_button() const { return palette_; }
    QPushButton* new_button() const { return new_; }
    QPushButton* all_servers_button() const { return all_servers_; }
    QPushButton* disconnect_button() const { return disconnect_; }
    QPushButton* settings_button() const { return settings_; }

  signals:
    void sidebar_toggle_requested();
    void palette_requested();
    void new_connection_requested();
    void overview_requested();
    void disconnect_requested();
    void settings_requested();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPushButton* action(const QString& icon, const QString& tooltip);
    void sync_palette_button();

    bool compact_ = false;
    QString shortcut_;
    QPushButton* toggle_;
    StatusDot* dot_;
    QLabel* title_;
    QLabel* subtitle_;
    QPushButton* palette_;
    QPushButton* new_;
    QPushButton* all_servers_;
    QPushButton* disconnect_;
    QPushButton* settings_;
};

}  // namespace tv
