#pragma once

// Desktop notifications through a tray icon, with an in-window toast where the
// desktop has no tray.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tv {

class Notifier : public QObject {
    Q_OBJECT
  public:
    static constexpr int TRAY_MESSAGE_MS = 12000;
    static constexpr int TOAST_MS = 9000;

    explicit Notifier(QWidget* widget, QObject* parent = nullptr);
    ~Notifier() override;

    // The desktop has a tray and the tray can show messages.
    static bool tray_available();

    void set_enabled(bool on);
    void notify(const QString& title, const QString& body, const QString& server_id = {},
                bool critical = false);
    bool enabled() const { return tray_ != nullptr; }

    // What a click on a shown tray message does. The tray does not say which
    // message was clicked, so it always opens the last notification's server.
    void message_clicked();

  signals:
    void activated(const QString& server_id);

  private:
    void build_tray();
    void raise_window();

    QPointer<QWidget> widget_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    QString last_server_id_;
};

}  // namespace tv
