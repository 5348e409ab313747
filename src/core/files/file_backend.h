#pragma once

// The two file systems the file manager shows, for every caller that works on
// files. Calls block; callers run them on their workers. Failures are
// exceptions carrying the system's own words, or a files::FilesError for the
// screen to translate.

#include <QList>
#include <QPair>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "core/files/remote_entry.h"

namespace tv {
class SSHSession;
}

namespace tv::files {

using Crumbs = QList<QPair<QString, QString>>;          // label, full path
using Targets = std::vector<std::pair<QString, bool>>;  // path, is a real folder

class FileBackend {
  public:
    virtual ~FileBackend() = default;
    virtual QString home() = 0;
    virtual std::vector<RemoteEntry> list_dir(const QString& path) = 0;
    virtual QString join(const QString& path, const QString& name) const = 0;
    virtual QString parent(const QString& path) const = 0;
    virtual Crumbs split(const QString& path) const = 0;
    virtual void mkdir(const QString& path) = 0;
    virtual void remove_many(const Targets& targets) = 0;
    // Never replaces an existing name (FilesError::Kind::name_exists).
    virtual void rename(const QString& from, const QString& to) = 0;
    virtual void chmod(const QString& path, uint32_t mode, bool recursive) = 0;
    virtual bool exists(const QString& path) = 0;
};

class LocalBackend final : public FileBackend {
  public:
    QString home() override;
    std::vector<RemoteEntry> list_dir(const QString& path) override;
    QString join(const QString& path, const QString& name) const override;
    QString parent(const QString& path) const override;
    Crumbs split(const QString& path) const override;
    void mkdir(const QString& path) override;
    // Links are removed as links; their targets stay.
    void remove_many(const Targets& targets) override;
    void rename(const QString& from, const QString& to) override;
    // Recursive: children before their folder, links below the top skipped.
    void chmod(const QString& path, uint32_t mode, bool recursive) override;
    bool exists(const QString& path) override;
};

class RemoteBackend final : public FileBackend {
  public:
    explicit RemoteBackend(std::shared_ptr<SSHSession> session) : session_(std::move(session)) {}
    QString home() override;
    std::vector<RemoteEntry> list_dir(const QString& path) override;
    QString join(const QString& path, const QString& name) const override;
    QString parent(const QString& path) const override;
    Crumbs split(const QString& path) const override;
    void mkdir(const QString& path) override;
    void remove_many(const Targets& targets) override;
    void rename(const QString& from, const QString& to) override;
    void chmod(const QString& path, uint32_t mode, bool recursive) override;
    bool exists(const QString& path) override;
    const std::shared_ptr<SSHSession>& session() const { return session_; }

  private:
    std::shared_ptr<SSHSession> session_;
};

}  // namespace tv::files
