#pragma once

// The agent page's two dialogs: walking the server's folders to pick one,
// and the list of past uploads with their rollback.

#include <QDialog>
#include <QString>
#include <memory>
#include <vector>

#include "core/ai/ai_upload.h"

class QLabel;
class QListWidget;
class QPushButton;

namespace tv {

class SSHSession;
class WorkerPool;

class RemoteFolderDialog : public QDialog {
    Q_OBJECT
  public:
    RemoteFolderDialog(std::shared_ptr<SSHSession> session, const QString& start,
                       QWidget* parent = nullptr);

    QString chosen() const { return chosen_; }
    QString current_path() const { return path_; }
    QListWidget* list() const { return list_; }
    QPushButton* pick_button() const { return pick_; }

    void load(const QString& path);
    // As a double-click on the row with this text.
    void enter(const QString& row_text);

  private:
    std::shared_ptr<SSHSession> session_;
    WorkerPool* pool_;
    QString path_;
    QString chosen_;
    int generation_ = 0;
    QLabel* path_label_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* pick_ = nullptr;
};

class BackupsDialog : public QDialog {
    Q_OBJECT
  public:
    BackupsDialog(std::shared_ptr<SSHSession> session, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    QLabel* status_label() const { return status_; }
    QLabel* empty_label() const { return empty_; }  // shown in place of an empty list
    QPushButton* rollback_button() const { return rollback_; }
    const std::vector<ai::BackupInfo>& backups() const { return backups_; }

    void roll_back();

  private:
    void on_outcomes(const std::vector<ai::UploadOutcome>& outcomes);

    std::shared_ptr<SSHSession> session_;
    WorkerPool* pool_;
    std::vector<ai::BackupInfo> backups_;
    QListWidget* list_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* empty_ = nullptr;
    QPushButton* rollback_ = nullptr;
};

}  // namespace tv
