#pragma once

// The frameless window's own body: a rounded shell with a resize band, a title
// bar with minimise, maximise and close, and the fade used to switch pages.
// Moving and resizing are left to the windowing system.

#include <QPointer>
#include <QString>
#include <QWidget>

class QPropertyAnimation;
class QStackedWidget;

namespace tv {

class TitleBarButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal hoverAmount READ hover_amount WRITE set_hover_amount)
  public:
    static constexpr int WIDTH = 44;
    static constexpr int HEIGHT = 32;
    static constexpr int _GLYPH = 9;
    static constexpr int HOVER_MS = 90;

    // kind: "min", "max" or "close".
    explicit TitleBarButton(const QString& kind, QWidget* parent = nullptr);

    QString kind() const { return kind_; }
    qreal hover_amount() const { return hover_; }
    void set_hover_amount(qreal value);
    bool is_pressed() const { return pressed_; }
    bool restore() const { return restore_; }
    void set_restore(bool restore);

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    void animate_hover(qreal target);

    QString kind_;
    qreal hover_ = 0.0;
    bool pressed_ = false;
    bool restore_ = false;
    QPropertyAnimation* hover_anim_;
};

class TitleBar : public QWidget {
    Q_OBJECT
  public:
    static constexpr int HEIGHT = 40;

    TitleBar(QWidget* host, const QString& title, QWidget* parent = nullptr);

    TitleBarButton* min_btn() const { return min_btn_; }
    TitleBarButton* max_btn() const { return max_btn_; }
    TitleBarButton* close_btn() const { return close_btn_; }

    void sync_window_state();

    // Actions on the host's top-level window.
    void minimise();
    void toggle_maximise();
    void close_window();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    QWidget* top() const;

    QPointer<QWidget> host_;
    TitleBarButton* min_btn_;
    TitleBarButton* max_btn_;
    TitleBarButton* close_btn_;
};

class WindowShell : public QWidget {
    Q_OBJECT
  public:
    static constexpr int _MARGIN = 6;

    // The host must be frameless with a translucent background and take the
    // shell as its central widget.
    WindowShell(QWidget* host, const QString& title, QWidget* content, QWidget* parent = nullptr);

    TitleBar* title_bar() const { return title_bar_; }
    QWidget* content() const { return content_; }

    // Margins, corners and the maximise glyph from the host's window state.
    void sync_window_state();

    // The window edges within the resize band at `pos` of a shell of `size`.
    static Qt::Edges edges_at(QPoint pos, QSize size);
    static Qt::CursorShape cursor_for(Qt::Edges edges);

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    bool host_filled() const;  // maximised or full screen

    QPointer<QWidget> host_;
    TitleBar* title_bar_;
    QWidget* content_;
};

// Makes `page` current in `stack` and fades it in; a fade still running on the
// page is stopped and started again from transparent.
void fade_switch(QStackedWidget* stack, QWidget* page, int duration_ms = 110);

}  // namespace tv
