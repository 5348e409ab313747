#pragma once

// The first-start screen that asks for the interface language.

#include <QWidget>

class QComboBox;
class QPushButton;

namespace tv {

class LanguagePickerScreen : public QWidget {
    Q_OBJECT
  public:
    static constexpr int CARD_WIDTH = 360;

    explicit LanguagePickerScreen(QWidget* parent = nullptr);

    QComboBox* combo() const { return combo_; }
    QPushButton* continue_button() const { return continue_; }

  signals:
    // The language has been set (and stored, when the file could be written).
    void chosen();

  private:
    void on_continue();

    QComboBox* combo_;
    QPushButton* continue_;
};

}  // namespace tv
