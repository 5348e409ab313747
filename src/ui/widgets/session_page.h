#pragma once

// The base of every section page of a session tab: a placeholder until the tab
// hands over its session, then the page's own content.

#include <QWidget>
#include <memory>

class QLabel;
class QStackedLayout;

namespace tv {

class SSHSession;

class SessionPage : public QWidget {
    Q_OBJECT
  public:
    explicit SessionPage(QWidget* parent = nullptr);

    // Stores the session first, then shows the content and calls
    // on_session_ready, or shows the placeholder and calls on_session_cleared.
    void set_session(std::shared_ptr<SSHSession> session);
    std::shared_ptr<SSHSession> session() const { return session_; }

    QWidget* content() const { return content_; }
    QLabel* placeholder_label() const { return placeholder_label_; }
    bool showing_content() const;

  protected:
    // A virtual call cannot reach a subclass from the base constructor, so the
    // most derived page calls this as the last step of its constructor; it
    // calls build_content exactly once.
    void init_content();

    virtual QWidget* build_content() = 0;
    virtual void on_session_ready() {}
    virtual void on_session_cleared() {}

  private:
    std::shared_ptr<SSHSession> session_;
    QStackedLayout* layout_;
    QWidget* placeholder_;
    QLabel* placeholder_label_;
    QWidget* content_ = nullptr;
};

// The page of a section that this build does not have yet.
class UnavailablePage final : public SessionPage {
    Q_OBJECT
  public:
    explicit UnavailablePage(QWidget* parent = nullptr);

  protected:
    QWidget* build_content() override;
};

}  // namespace tv
