#pragma once

// One server text file in a plain editor, loaded and saved on workers.

#include <QDialog>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tv {
class SSHSession;
class WorkerPool;
}  // namespace tv

namespace tv::files {

class RemoteEditorDialog : public QDialog {
    Q_OBJECT
  public:
    RemoteEditorDialog(std::shared_ptr<SSHSession> session, QString path,
                       QWidget* parent = nullptr);

    void save();
    // The text as it goes to the server: the editor's raw text with its line
    // breaks back as the file had them.
    QString text_to_save() const;

    QPlainTextEdit* editor() const { return editor_; }
    QLabel* status() const { return status_; }
    QPushButton* save_button() const { return save_; }

  private:
    std::shared_ptr<SSHSession> session_;
    QString path_;
    bool crlf_ = false;  // every line break of the loaded file was CR LF
    WorkerPool* pool_;
    QPlainTextEdit* editor_;
    QLabel* status_;
    QPushButton* save_;
};

}  // namespace tv::files
