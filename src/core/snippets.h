#pragma once

// Saved shell commands with a title and tags, pasted into a terminal with
// {host}, {user}, {port} and {name} filled from the server. They live in
// "snippets.json" in the application folder, in plain text.

#include <QString>
#include <vector>

#include "core/json_file.h"

namespace tv::snippets {

inline constexpr int MAX_SNIPPETS = 500;
// How much of a command's first line names a snippet saved without a title.
inline constexpr int TITLE_FROM_COMMAND = 60;

QString new_id();      // 32 lower-case hexadecimal digits of a random UUID
double now_seconds();  // Unix time with fraction

struct Snippet {
    QString id = new_id();
    QString title;
    QString command;
    QString tags;
    bool run_immediately = false;
    double created = now_seconds();
    double last_used = 0.0;
    int use_count = 0;

    json_file::Json to_dict() const;
    // Only the eight known keys; missing ones or ones of the wrong type take
    // the defaults (a fresh id too).
    static Snippet from_dict(const json_file::Json& object);

    // Plain replacement in this order: {host}, {user}, {port}, {name} (the
    // host when the name is empty). No quoting, other braces untouched.
    QString expand(const QString& host = {}, const QString& user = {}, int port = 22,
                   const QString& name = {}) const;
};

// The first `limit` code points of the command's first line, after the
// command lost its surrounding white space.
QString title_from_command(const QString& command);

class SnippetStore {
  public:
    enum class Upsert { saved, not_written, full };

    explicit SnippetStore(QString path);
    SnippetStore();  // the application folder's file

    // A file that exists but cannot be read as a list of snippets is set
    // aside before the next save replaces it.
    void load();
    // Through a temporary file renamed over the old one, mode 0600 from
    // creation. False when it could not be written; memory stays as it is.
    bool save();

    // By use count, then last use, then creation, each descending.
    std::vector<Snippet> all() const;
    const Snippet* get(const QString& id) const;  // valid until the next change
    std::vector<Snippet> stored() const { return items_; }
    int size() const { return static_cast<int>(items_.size()); }

    // Replaces the snippet with the same id where it stands, or appends it;
    // a new one beyond MAX_SNIPPETS is refused and nothing changes.
    Upsert upsert(const Snippet& snippet);
    bool remove(const QString& id);
    bool mark_used(const QString& id);

    QString path() const { return path_; }
    // Where the last unreadable file was set aside; empty when none was.
    QString set_aside_path() const { return set_aside_path_; }

  private:
    QString path_;
    std::vector<Snippet> items_;
    bool broken_ = false;
    QString set_aside_path_;
};

// The process's store, built and loaded on first use.
SnippetStore& get_store();
// Drops the process's store, so the next get_store() reads its file again (tests).
void _reset_store();

}  // namespace tv::snippets
