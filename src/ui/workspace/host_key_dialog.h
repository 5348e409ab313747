#pragma once

// The two questions about a server's host key: trust a key seen for the first
// time, or replace a stored key that no longer matches. Accepting either means
// the presented key (`info`) is to be trusted.

#include <QDialog>
#include <QString>

#include "core/ssh/host_keys.h"

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tv {

class _HostKeyDialogBase : public QDialog {
    Q_OBJECT
  public:
    _HostKeyDialogBase(const QString& title, const char* glow, QWidget* parent);

  protected:
    // Every text is plain: host names and fingerprints come from outside.
    QLabel* _add_text(const QString& text, bool muted = false, const char* colour = nullptr);
    QFrame* _fingerprint_block(const host_keys::HostKeyInfo& info, const char* accent);
    struct Buttons {
        QPushButton* refuse = nullptr;
        QPushButton* accept = nullptr;
    };
    // The refusing button is the default one, taken by Enter.
    Buttons _add_buttons(const QString& refuse, const QString& accept);

    QVBoxLayout* body;
};

class HostKeyPromptDialog : public _HostKeyDialogBase {
    Q_OBJECT
  public:
    explicit HostKeyPromptDialog(host_keys::HostKeyInfo info, const QString& display_name = {},
                                 QWidget* parent = nullptr);

    const host_keys::HostKeyInfo info;
    QPushButton* cancel_btn = nullptr;
    QPushButton* trust_btn = nullptr;
};

class HostKeyChangedDialog : public _HostKeyDialogBase {
    Q_OBJECT
  public:
    HostKeyChangedDialog(host_keys::HostKeyInfo got, const host_keys::HostKeyInfo& expected,
                         const QString& display_name = {}, QWidget* parent = nullptr);

    const host_keys::HostKeyInfo info;
    QCheckBox* ack = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* accept_btn = nullptr;
};

}  // namespace tv
