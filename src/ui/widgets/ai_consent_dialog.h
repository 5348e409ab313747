#pragma once

// Before the first request to a provider: what happens to the user's data,
// and the user's agreement, for this run or for good. Enter declines.

#include <QDialog>
#include <string>

class QCheckBox;
class QPushButton;

namespace tv {

class AIConsentDialog : public QDialog {
    Q_OBJECT
  public:
    explicit AIConsentDialog(const std::string& provider, QWidget* parent = nullptr);

    QCheckBox* remember_box() const { return remember_; }
    QPushButton* accept_button() const { return accept_; }
    QPushButton* cancel_button() const { return cancel_; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    bool fitted_ = false;
    QCheckBox* remember_ = nullptr;
    QPushButton* accept_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// True when the provider has consent, asking first when it has none.
bool ensure_consent(QWidget* parent, const std::string& provider);

}  // namespace tv
