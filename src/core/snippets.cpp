/*
 * Keeps the snippets in a vector and mirrors them to a JSON file: loading fills the vector, and a
 * change is made in memory first, then the whole file is rewritten through save(). Loading also
 * notes whether the file held anything the vector did not take in, and save() uses that flag to
 * keep the old file aside before replacing it. Callers normally share one store, built on first
 * use.
 */
#include "core/snippets.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>
#include <algorithm>
#include <memory>

#include "core/config.h"
#include "core/utf8.h"

namespace tv::snippets {

using Json = json_file::Json;
using json_file::bool_of;
using json_file::number_of;
using json_file::text_of;

QString new_id() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

double now_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

Json Snippet::to_dict() const {
    Json o = Json::object();
    o["id"] = id.toStdString();
    o["title"] = title.toStdString();
    o["command"] = command.toStdString();
    o["tags"] = tags.toStdString();
    o["run_immediately"] = run_immediately;
    o["created"] = created;
    o["last_used"] = last_used;
    o["use_count"] = use_count;
    return o;
}

Snippet Snippet::from_dict(const Json& o) {
    Snippet s;
    if (!o.is_object()) return s;
    const QString id = text_of(o, "id", {});
    // The member already holds a fresh id from its initialiser, so a missing or empty one in the
    // file leaves that in place and the snippet can still be found by id.
    if (!id.isEmpty()) s.id = id;
    s.title = text_of(o, "title", {});
    s.command = text_of(o, "command", {});
    s.tags = text_of(o, "tags", {});
    s.run_immediately = bool_of(o, "run_immediately", false);
    s.created = number_of(o, "created", s.created);
    s.last_used = number_of(o, "last_used", 0.0);
    if (auto it = o.find("use_count"); it != o.end() && it->is_number()) {
        // Read as a double and checked before the cast, because converting a double outside the
        // range of int is undefined: 7.9 gives 7, while -1 and 3e9 give 0.
        const double n = it->get<double>();
        s.use_count = n >= 0 && n < 2e9 ? static_cast<int>(n) : 0;
    }
    return s;
}

QString Snippet::expand(const QString& host, const QString& user, int port,
                        const QString& name) const {
    QString out = command;
    out.replace(QStringLiteral("{host}"), host);
    out.replace(QStringLiteral("{user}"), user);
    out.replace(QStringLiteral("{port}"), QString::number(port));
    out.replace(QStringLiteral("{name}"), name.isEmpty() ? host : name);
    return out;
}

QString title_from_command(const QString& command) {
    return left_code_points(command.trimmed().section(QLatin1Char('\n'), 0, 0), TITLE_FROM_COMMAND);
}

SnippetStore::SnippetStore(QString path) : path_(std::move(path)) {
    load();
}

SnippetStore::SnippetStore() : SnippetStore(config::snippets_path()) {}

void SnippetStore::load() {
    items_.clear();
    broken_ = false;
    QFile file(path_);
    if (!file.exists()) return;
    if (!file.open(QIODevice::ReadOnly)) {
        broken_ = true;
        return;
    }
    const QByteArray data = file.readAll();
    file.close();
    if (data.isEmpty()) return;  // nothing to lose
    const auto parsed = json_file::parse(std::string_view(data.constData(), data.size()));
    if (!parsed || !parsed->is_array()) {
        broken_ = true;
        return;
    }
    for (const Json& entry : *parsed) {
        if (!entry.is_object()) {
            broken_ = true;  // the next save would lose it
            continue;
        }
        // Entries past the cap stay out of memory, so the flag makes the next save keep the old
        // file: of 600 entries 500 load, and the other 100 remain only in the copy set aside.
        if (static_cast<int>(items_.size()) >= MAX_SNIPPETS) {
            broken_ = true;
            continue;
        }
        items_.push_back(Snippet::from_dict(entry));
    }
}

bool SnippetStore::save() {
    Json list = Json::array();
    const std::size_t n = std::min<std::size_t>(items_.size(), MAX_SNIPPETS);
    for (std::size_t i = 0; i < n; ++i)
        list.push_back(items_[i].to_dict());
    std::string text;
    try {
        // The text is complete before the disk is touched, so a failure here leaves the old file
        // and the broken_ flag as they were.
        text = json_file::dump(list, {.ensure_ascii = false, .indent = 2});
    } catch (const std::exception&) {
        return false;
    }
    if (broken_ && QFile::exists(path_)) {
        const auto aside = json_file::set_aside(path_);
        if (!aside) return false;  // never replace what was not kept
        set_aside_path_ = *aside;
    }
    // The old file is kept aside or gone by now, so even if the write below fails, a later save
    // has nothing more to rescue.
    broken_ = false;
    return json_file::atomic_write(path_, QByteArray::fromStdString(text), {.mode = 0600});
}

std::vector<Snippet> SnippetStore::all() const {
    std::vector<Snippet> out = items_;
    // Sorts a copy, so the stored order, which is also the file's order, does not move; the stable
    // sort keeps that order for full ties.
    std::stable_sort(out.begin(), out.end(), [](const Snippet& a, const Snippet& b) {
        if (a.use_count != b.use_count) return a.use_count > b.use_count;
        if (a.last_used != b.last_used) return a.last_used > b.last_used;
        return a.created > b.created;
    });
    return out;
}

const Snippet* SnippetStore::get(const QString& id) const {
    for (const Snippet& s : items_)
        if (s.id == id) return &s;
    return nullptr;
}

SnippetStore::Upsert SnippetStore::upsert(const Snippet& snippet) {
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const Snippet& s) { return s.id == snippet.id; });
    // Replacing works even when the store is full, since the count does not grow.
    if (it != items_.end()) {
        *it = snippet;
    } else {
        // The file holds 500 at most: one more would vanish at the next start.
        if (static_cast<int>(items_.size()) >= MAX_SNIPPETS) return Upsert::full;
        items_.push_back(snippet);
    }
    // With not_written the change stays in memory, and the next save that succeeds carries it to
    // disk.
    return save() ? Upsert::saved : Upsert::not_written;
}

bool SnippetStore::remove(const QString& id) {
    // An unknown id removes nothing but the file is still rewritten, so the result tells whether
    // the write worked, not whether the snippet existed.
    std::erase_if(items_, [&](const Snippet& s) { return s.id == id; });
    return save();
}

bool SnippetStore::mark_used(const QString& id) {
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const Snippet& s) { return s.id == id; });
    if (it == items_.end()) return false;
    ++it->use_count;
    it->last_used = now_seconds();
    return save();
}

namespace {
std::unique_ptr<SnippetStore>& store_slot() {
    static std::unique_ptr<SnippetStore> store;
    return store;
}
}  // namespace

SnippetStore& get_store() {
    auto& slot = store_slot();
    if (!slot) slot = std::make_unique<SnippetStore>();
    return *slot;
}

// References handed out by get_store() before this call dangle afterwards.
void _reset_store() {
    store_slot().reset();
}

}  // namespace tv::snippets
