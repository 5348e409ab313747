#pragma once

// A section page that shows the raw output of one read-only command, with a
// Refresh button: the network and disk summaries of a tab.

#include <QString>
#include <functional>

#include "ui/widgets/session_page.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tv {

class WorkerPool;

class SimpleTextPanel : public SessionPage {
    Q_OBJECT
  public:
    // Blocks on a worker thread while the command runs; returns the text to show.
    using Fetch = std::function<QString(SSHSession&)>;

    SimpleTextPanel(const QString& title, Fetch fetch, QWidget* parent = nullptr);

    // Runs the fetch again on a worker of its own; without a session, nothing.
    void refresh();

    QPlainTextEdit* output() const { return output_; }
    QLabel* title_label() const { return title_label_; }
    QPushButton* refresh_button() const { return refresh_button_; }
    // True while a started fetch is still running.
    bool busy() const;

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;

  private:
    QString title_;
    Fetch fetch_;
    WorkerPool* workers_;
    QLabel* title_label_ = nullptr;
    QPushButton* refresh_button_ = nullptr;
    QPlainTextEdit* output_ = nullptr;
};

}  // namespace tv
