/*
 * Writes accepted changes to the server over SFTP and can put the replaced files back later. An
 * upload goes file by file: the path is checked for links, the current remote bytes are compared
 * with the fetched original, a local copy is stored, and only then is the target replaced. The
 * manifest is written after the loop and ties each stored copy to its remote path and to the host,
 * port and user it came from. A rollback reads that manifest, refuses a session to any other
 * server, and reports one outcome per usable entry, so a single failure does not stop the rest.
 */
#include "core/ai/ai_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <ctime>
#include <filesystem>

#include "core/ai/local_files.h"
#include "core/config.h"
#include "core/files/sftp_ops.h"
#include "core/json_file.h"
#include "core/ssh/ssh_session.h"

namespace tv::ai {

namespace {

using json_file::Json;

// The limit counts QString's UTF-16 units and not bytes, so an "é" of two bytes counts once and
// the returned UTF-8 text can be longer than NOTE_LIMIT bytes.
std::string note_of(const std::string& text) {
    const QString t = QString::fromStdString(text);
    return t.left(NOTE_LIMIT).toStdString();
}

// Swallows only what the server itself answered, such as a refused chmod. Any other SFTP error
// goes on to the caller, because the steps that follow could not work either.
void ignore_errors(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const sftp::SFTPError& e) {
        if (!files::is_server_status(e)) throw;
    }
}

// A new folder every time: two uploads within one second keep apart.
std::string make_backup_dir(const std::string& host) {
    const QString base = config::ai_backups_dir();
    // The label becomes part of a folder name, so it passes through safe_name, which leaves no
    // slash in it.
    const std::string label = host.empty() ? std::string("server") : safe_name(host);
    const std::string stem =
        base.toStdString() + "/" +
        QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss").toStdString() + "-" + label;
    // The mkdir call itself is the test for a free name, so no other process can take the name
    // between a check and the creation. The first try uses the bare stem, the next ones "-2", "-3"
    // and so on.
    for (int n = 1; n < 10000; ++n) {
        const std::string path = n == 1 ? stem : stem + "-" + std::to_string(n);
        // The umask can take bits away from mkdir's mode; the chmod that follows sets exactly
        // 0700, since the folder will hold copies of server files.
        if (::mkdir(path.c_str(), 0700) == 0) {
            ::chmod(path.c_str(), 0700);
            return path;
        }
        // Only a name already in use is worth another try. A full disk or a parent without write
        // permission would fail the same way for each further number.
        if (errno != EEXIST) break;
    }
    throw LocalFsError("cannot create the backup folder in " + base.toStdString());
}

// The server an upload wrote to: a rollback goes back to that one only.
struct Origin {
    std::string host;
    int port = 22;
    std::string user;
};

// The elements are stored under "files" as they are. rollback later reads "rel", "remote",
// "existed" and "backup" from each of them, so a key renamed here must be renamed there too.
void write_manifest(const std::string& dir, const Origin& origin, const Json& elements) {
    Json manifest = Json::object();
    manifest["version"] = 1;
    manifest["created_at"] = static_cast<long long>(std::time(nullptr));
    manifest["host"] = origin.host;
    manifest["port"] = origin.port;
    manifest["user"] = origin.user;
    manifest["files"] = elements;
    const QString path = QString::fromStdString(dir + "/manifest.json");
    if (!json_file::write(path, manifest, {.ensure_ascii = false, .indent = 2}, {.mode = 0600})) {
        throw LocalFsError("cannot write " + path.toStdString());
    }
}

// No folder between the mount and the target, nor the target, may have
// become a link since the fetch: the write would land outside the mount.
void check_way(SSHSession& session, const Workspace& workspace, const std::string& rel,
               const std::string& remote) {
    // The first component of `rel` names the mount; its remote folder is where the walk begins.
    // That folder itself is not tested, only what lies below it.
    const Mount* mount = workspace.mount_for(rel);
    if (!mount) throw SandboxError("unknown mount");
    // With the mount /etc and the target /etc/nginx/a.conf the rest is "/nginx/a.conf", so the
    // loop tests /etc/nginx and then /etc/nginx/a.conf. For the mount "/" the whole path is the
    // rest.
    std::string rest = remote.substr(mount->remote == "/" ? 0 : mount->remote.size());
    std::string at = mount->remote;
    size_t start = 0;
    while (start < rest.size()) {
        if (rest[start] == '/') {
            ++start;
            continue;
        }
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        at = files::join(at, rest.substr(start, end - start));
        start = end;
        try {
            // lstat describes the link itself, where stat would follow it and report the type of
            // its target.
            const auto attrs = session.sftp().lstat(at);
            if (S_ISLNK(attrs.permissions.value_or(0))) {
                throw SandboxError("not available: symlink (" + at + ")");
            }
        } catch (const sftp::SFTPError& e) {
            if (!files::is_server_status(e)) throw;
            return;  // nothing there below this: no link either
        }
    }
}

// Reads, compares, copies and writes one change; `outcome` says how it went.
void upload_one(SSHSession& session, const Workspace& workspace, const Change& change,
                const std::string& dir, UploadOutcome& outcome, Json& element, bool& touched) {
    // The outcome arrives here as UP_OK, so set is called just for refusals; reaching the end of
    // the function without it means the file was written.
    auto set = [&](const char* status, const std::string& note = {}) {
        outcome.status = status;
        outcome.note = note_of(note);
    };
    std::string remote;
    // Both steps run before anything is read or written. A refusal here is recorded as the result
    // of this one file and leaves `element` null, so nothing of it enters the manifest.
    try {
        remote = workspace.remote_path(change.rel);
        outcome.remote = remote;
        check_way(session, workspace, change.rel, remote);
    } catch (const SandboxError& e) {
        return set(UP_FAILED, e.what());
    }
    bool existed = true;
    std::string current;
    try {
        current = read_remote(session, remote, MAX_FILE_BYTES);
    } catch (const sftp::SFTPError& e) {
        // Only "no such file" means that the target is to be created. Any other error, a denied
        // read for example, must not be taken for absence, as the write would then go ahead
        // without a backup.
        if (e.code != sftp::FX_NO_SUCH_FILE) return set(UP_FAILED, e.what());
        existed = false;
    }
    // read_remote asks for one byte more than the limit, so a longer result shows that the file
    // has outgrown it. The bytes would be cut short and useless as a backup.
    if (current.size() > MAX_FILE_BYTES) return set(UP_CONFLICT);
    // The comparison is on the raw fetched bytes, not on the decoded text in `change.before`. An
    // original that can no longer be read also counts as a conflict, since nothing proves the
    // server file unchanged.
    if (existed && !change.is_new) {
        std::string original;
        if (!workspace.original_bytes(change.rel, original) || original != current) {
            return set(UP_CONFLICT);
        }
    }
    // From here on the element is an object. The caller uses that to tell a change that reached
    // the backup step from one refused earlier.
    element = Json::object();
    element["rel"] = change.rel;
    element["remote"] = remote;
    element["existed"] = existed;
    if (existed) {
        // The copy must be complete on disk before write_remote runs. If it cannot be written, the
        // LocalFsError ends the whole upload while this target is still untouched.
        write_private_file(dir + "/files/" + change.rel, current);
        element["backup"] = "files/" + change.rel;
    }
    uint32_t mode = 0644;
    // A fetched file keeps the permission bits recorded at fetch time. A recorded mode of 0 stands
    // for unknown and leaves the default of 0644.
    const auto entry = workspace.files().find(change.rel);
    if (entry != workspace.files().end() && entry->second.mode != 0) mode = entry->second.mode;
    write_remote(session, remote, change.after, mode, !existed, &touched);
}

}  // namespace

int UploadReport::uploaded() const {
    int n = 0;
    for (const auto& o : outcomes)
        n += o.status == UP_OK ? 1 : 0;
    return n;
}

std::vector<UploadOutcome> UploadReport::conflicts() const {
    std::vector<UploadOutcome> out;
    for (const auto& o : outcomes)
        if (o.status == UP_CONFLICT) out.push_back(o);
    return out;
}

std::vector<UploadOutcome> UploadReport::failures() const {
    std::vector<UploadOutcome> out;
    for (const auto& o : outcomes)
        if (o.status == UP_FAILED) out.push_back(o);
    return out;
}

namespace {

// The note of a failed write: the replace's own refusals in words.
std::string write_failure(const std::exception& error) {
    // Errors of other types keep their own text. For a FilesError the kind selects a sentence that
    // also names the path, and for a lack of space the number of bytes needed.
    const auto* f = dynamic_cast<const files::FilesError*>(&error);
    if (!f) return error.what();
    using K = files::FilesError::Kind;
    switch (f->kind) {
        case K::no_space:
            return "no space left on the server for " + f->path + " (" + std::to_string(f->size) +
                   " bytes)";
        case K::space_unknown:
            return "the server does not report its free space, and only an in-place write of a "
                   "longer file is possible: " +
                   f->path;
        case K::read_only:
            return "the file is read-only: " + f->path;
        case K::not_regular:
            return "not a regular file: " + f->path;
        default:
            return error.what();
    }
}

}  // namespace

// Both upload and rollback write through here. The new content is handed over as one block at
// offset 0, and its size is announced beforehand so that the replace can judge the space it needs.
void write_remote(SSHSession& session, const std::string& path, const std::string& bytes,
                  uint32_t mode, bool create, bool* touched) {
    auto& client = session.sftp();
    // The mask keeps the nine permission bits plus setuid, setgid and sticky, and drops the file
    // type: 0100644 becomes 0644.
    const uint32_t bits = mode & 07777;
    // An existing file may be written in place, where a failure leaves it changed.
    if (touched && !create) *touched = true;
    files::replace_remote_file(
        client, path, bytes.size(), [&](sftp::File& file) { file.write_at(0, bytes); }, bits);
    // The server's umask may have narrowed a new file's bits.
    if (create) ignore_errors([&] { client.chmod(path, bits); });
}

// The backup folder is made before the server is touched, so a local disk that cannot take copies
// stops the upload at once. The outcomes keep the order of `changes`, one for each change handled.
UploadReport upload(SSHSession& session, const Workspace& workspace,
                    const std::vector<Change>& changes) {
    UploadReport report;
    if (changes.empty()) return report;
    const std::string dir = make_backup_dir(workspace.host_label());
    report.backup_dir = dir;
    const Origin origin{workspace.host_label(), session.params().port, session.params().username};
    Json elements = Json::array();
    try {
        for (const Change& change : changes) {
            UploadOutcome outcome{change.rel, change.remote, UP_OK};
            Json element;
            bool touched = false;
            try {
                // The element and the flag are filled in by reference, so they still tell how far
                // the change came when the call throws.
                upload_one(session, workspace, change, dir, outcome, element, touched);
            } catch (const LocalFsError&) {
                throw;
            } catch (const std::exception& e) {
                // One file's failure, the link's included, leaves the others
                // to their own results: a lost SFTP channel is opened again.
                outcome.status = UP_FAILED;
                outcome.note = note_of(write_failure(e));
            }
            // A target that may have changed keeps its element, so its copy
            // can still be rolled back.
            if (outcome.status == UP_OK || (touched && element.is_object())) {
                elements.push_back(element);
            }
            report.outcomes.push_back(outcome);
        }
    } catch (...) {
        // The files written so far need their manifest even when the upload breaks off, since
        // rollback finds them through it. A second error while writing it is dropped so that the
        // first one reaches the caller.
        if (!elements.empty()) {
            try {
                write_manifest(dir, origin, elements);
            } catch (...) {
            }
        }
        throw;
    }
    // No target was written or possibly changed, so nothing could be rolled back. Copies made for
    // failed changes go with the folder, and the cleared path tells the caller that none remains.
    if (elements.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        report.backup_dir.clear();
        return report;
    }
    write_manifest(dir, origin, elements);
    return report;
}

namespace {

// A manifest's port, 0 when it records none that could be one.
int port_of(const Json& manifest) {
    const auto it = manifest.find("port");
    if (it == manifest.end() || !it->is_number_integer()) return 0;
    const long long port = it->get<long long>();
    return port > 0 && port < 65536 ? static_cast<int>(port) : 0;
}

}  // namespace

// Unrecorded values are refused before the comparison; otherwise an empty user in the manifest
// would match a login with an empty user name.
bool same_server(const BackupInfo& backup, const ConnectParams& login) {
    return backup.port != 0 && !backup.user.empty() && backup.host == login.host &&
           backup.port == login.port && backup.user == login.username;
}

std::vector<BackupInfo> list_backups() {
    return list_backups(config::ai_backups_dir());
}

std::vector<BackupInfo> list_backups(const QString& backups_dir) {
    std::vector<BackupInfo> out;
    QDir dir(backups_dir);
    QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    // The names begin with the date and time, largest unit first, so descending text order puts
    // the later day or second on top without reading any manifest.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const QString& name : names) {
        const QString manifest = dir.filePath(name) + "/manifest.json";
        const QFileInfo info(manifest);
        // A folder whose manifest is itself a link is passed over, so that the list shows only
        // manifests lying in the backup folder.
        if (!info.isFile() || info.isSymLink()) continue;
        const auto doc = json_file::read(manifest);
        if (!doc || !doc->is_object()) continue;
        const auto created = doc->find("created_at");
        // An absent or null time is accepted and leaves created_at at 0; a value of another type
        // marks the manifest as unusable. The file list below is treated the same way and then
        // counts 0.
        if (created != doc->end() && !created->is_null() && !created->is_number()) continue;
        const auto list = doc->find("files");
        if (list != doc->end() && !list->is_null() && !list->is_array()) continue;
        BackupInfo b;
        b.path = dir.filePath(name).toStdString();
        b.host = json_file::text_of(*doc, "host").toStdString();
        b.port = port_of(*doc);
        b.user = json_file::text_of(*doc, "user").toStdString();
        if (created != doc->end() && created->is_number()) {
            b.created_at = static_cast<long long>(created->get<double>());
        }
        b.count = list != doc->end() && list->is_array() ? static_cast<int>(list->size()) : 0;
        out.push_back(b);
    }
    return out;
}

namespace {

Json read_manifest(const std::string& backup_dir) {
    const QString path = QString::fromStdString(backup_dir + "/manifest.json");
    const auto doc = json_file::read(path);
    if (!doc || !doc->is_object()) {
        throw std::runtime_error("cannot read the manifest " + path.toStdString());
    }
    return *doc;
}

// "files/..." below the backup folder, never anything outside it.
bool inside_files(const std::string& backup) {
    if (backup.rfind("files/", 0) != 0) return false;
    const auto parts = QString::fromStdString(backup).split(u'/');
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QString());
}

}  // namespace

// The server check comes before the first write or removal. Entries without a usable remote path
// are skipped and get no outcome; each of the others gets one, failed or not.
std::vector<UploadOutcome> rollback(SSHSession& session, const std::string& backup_dir) {
    const Json manifest = read_manifest(backup_dir);
    BackupInfo origin;
    origin.host = json_file::text_of(manifest, "host").toStdString();
    origin.port = port_of(manifest);
    origin.user = json_file::text_of(manifest, "user").toStdString();
    if (!same_server(origin, session.params())) {
        throw RollbackRefused("this backup was taken from another server (" + origin.host + ")");
    }
    std::vector<UploadOutcome> out;
    const auto list = manifest.find("files");
    if (list == manifest.end() || !list->is_array()) return out;
    for (const Json& element : *list) {
        if (!element.is_object()) continue;
        const auto remote_it = element.find("remote");
        if (remote_it == element.end() || !remote_it->is_string()) continue;
        UploadOutcome o{json_file::text_of(element, "rel").toStdString(),
                        remote_it->get<std::string>(), UP_OK};
        try {
            // Without this flag it is unknown whether to restore or to delete, so the entry fails
            // instead of falling back on either.
            const auto existed = element.find("existed");
            if (existed == element.end() || !existed->is_boolean()) {
                throw std::runtime_error("the manifest does not say whether the file existed");
            }
            if (existed->get<bool>()) {
                const std::string backup = json_file::text_of(element, "backup").toStdString();
                if (!inside_files(backup)) {
                    throw std::runtime_error("the backup copy lies outside the backup folder");
                }
                std::string bytes;
                const std::string copy = backup_dir + "/" + backup;
                // The limit is practically none, as the copy must come back whole. Testing for a
                // regular file first keeps a folder or another kind of entry from being read as
                // content.
                if (!is_regular_file(copy) || !read_local_file(copy, UINT64_MAX - 1, bytes)) {
                    throw std::runtime_error("the backup copy is missing: " + copy);
                }
                // Unknown mode: the most private one, as a copy of a secret
                // must not come back readable for everyone.
                // A regular file keeps its own bits and owner through the replace.
                uint32_t mode = 0600;
                bool create = false;
                try {
                    const auto attrs = session.sftp().lstat(o.remote);
                    if (S_ISREG(attrs.permissions.value_or(0))) mode = *attrs.permissions & 07777;
                } catch (const sftp::SFTPError& e) {
                    if (e.code != sftp::FX_NO_SUCH_FILE) throw;
                    // The file has been deleted since the upload, so it is created anew, and
                    // write_remote then sets the 0600 chosen above on it.
                    create = true;
                }
                write_remote(session, o.remote, bytes, mode, create);
            } else {
                // The upload created this file, so undoing it means deleting it. If it is already
                // gone, the server's error makes this entry a failed one.
                session.sftp().remove(o.remote);
            }
        } catch (const std::exception& e) {
            o.status = UP_FAILED;
            o.note = note_of(write_failure(e));
        }
        out.push_back(o);
    }
    return out;
}

}  // namespace tv::ai
