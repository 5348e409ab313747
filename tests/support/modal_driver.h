#pragma once

// Answers the modal dialogs a widget under test opens, in the order given,
// as a person would: each handler gets the dialog once it is the active
// modal widget. Dialogs beyond the list are counted and rejected.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>

namespace tv::test {

class ModalDriver {
  public:
    using Handler = std::function<void(QWidget* dialog)>;

    ModalDriver();
    ~ModalDriver();

    ModalDriver& then(Handler handler);
    int seen() const { return seen_; }
    int unexpected() const { return unexpected_; }
    bool done() const { return handlers_.empty(); }

  private:
    void poll();

    QTimer timer_;
    std::deque<Handler> handlers_;
    QPointer<QWidget> last_;
    int seen_ = 0;
    int unexpected_ = 0;
};

}  // namespace tv::test
