#pragma once

// Paths on this machine as transfers see them: made absolute by their text,
// resolved through links, tested against the chosen folder of a download,
// and folders made. Paths are QString with escaped bytes (path_bytes.h).

#include <QString>
#include <string>

namespace tv::files {

// Absolute (against the working folder) and cleaned, by the text alone:
// nothing here touches the disk, so escaped bytes stay.
QString absolute_clean(const QString& path);
// The folder of `path` made absolute.
QString parent_dir(const QString& path);
bool local_exists(const QString& path);
// mkdir -p over bytes (of an absolute path); true when the folder is there.
bool make_dirs(const std::string& dir);

// True when `path` lies inside `folder` (or is it), both made absolute and
// cleaned, and, for what exists of it on disk, with links resolved.
bool lies_inside(const QString& folder, const QString& path);

// lies_inside with the folder resolved once, for the many paths of one walk
// or one transfer. An empty folder holds nothing.
class InsideFolder {
  public:
    explicit InsideFolder(const QString& folder);
    bool operator()(const QString& path) const;

  private:
    QString root_;
};

}  // namespace tv::files
