#pragma once

// Pieces both AI pages share: the user's reading of a failure, and the panel
// that stands in for a page while the selected provider has no API key.

#include <QString>
#include <QWidget>
#include <exception>

class QLabel;
class QPushButton;

namespace tv {

// An AIError as its translated reason and, on a second line, the provider's
// own words; any other error as its own text.
QString error_text(const std::exception& error);
QString error_text(const std::exception_ptr& error);

class NotConfiguredPanel : public QWidget {
    Q_OBJECT
  public:
    explicit NotConfiguredPanel(QWidget* parent = nullptr);

    // Names the selected provider, and notes a missing credential store.
    void refresh();

    QLabel* text_label() const { return text_; }
    QLabel* note_label() const { return note_; }
    QPushButton* settings_button() const { return button_; }

  signals:
    void settings_requested();

  private:
    QLabel* text_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* button_ = nullptr;
};

}  // namespace tv
