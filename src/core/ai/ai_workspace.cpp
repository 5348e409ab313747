/*
 * Gives a language model a local working copy of chosen server folders and the tools to list, read
 * and edit in it. Workspace::open maps each remote folder to a mount name and has to run before
 * anything that asks the server. Files are fetched on first use into two trees, one that edits
 * change and one that keeps the original bytes; comparing the two yields the list of changes.
 * Paths from the model pass textual checks, then link checks both locally and on the server.
 * Refusals are exceptions that execute turns into error results, while a lost connection goes on
 * to its caller.
 */
#include "core/ai/ai_workspace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/ai/ai_http.h"
#include "core/ai/local_files.h"
#include "core/ai/unified_diff.h"
#include "core/files/sftp_ops.h"
#include "core/ssh/ssh_session.h"

namespace tv::ai {

namespace {

// Only this many leading bytes of a fetched file are examined to tell text from binary data.
constexpr size_t BINARY_PROBE = 8192;

std::string trim(const std::string& s) {
    return http::trim(s);
}

// "//nginx/conf.d/" becomes "nginx/conf.d"; slashes inside the path stay. A path of slashes alone
// gives an empty string.
std::string trim_slashes(const std::string& s) {
    const auto first = s.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of('/') - first + 1);
}

// Empty parts and "." are dropped, so "a//./b/" gives "a" and "b". A ".." is kept on purpose:
// resolve has to see it to refuse it, and normalize_posix to apply it.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

// Joins the parts from `from` up to but not including `to`, with no slash at either end.
std::string joined(const std::vector<std::string>& parts, size_t from = 0, size_t to = SIZE_MAX) {
    std::string out;
    for (size_t i = from; i < parts.size() && i < to; ++i)
        out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

// The key of the file table: the path's components joined by single slashes.
std::string key_of(const std::string& normalized) {
    return joined(components(normalized));
}

std::string first_component(const std::string& path) {
    const auto parts = components(path);
    return parts.empty() ? std::string() : parts.front();
}

// Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9, and only C3 is
// counted, so it gives 1.
size_t code_points(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

[[noreturn]] void unavailable(const std::string& code) {
    throw SandboxError(std::string("not available: ") + code);
}

// An answer from the server that it cannot describe the path gives nullopt, whatever the reason.
// Other errors are passed on, so a broken connection is not mistaken for an absent file.
std::optional<sftp::Attributes> lstat_or_none(SSHSession& session, const std::string& remote) {
    try {
        return session.sftp().lstat(remote);
    } catch (const sftp::SFTPError& e) {
        if (!files::is_server_status(e)) throw;
        return std::nullopt;
    }
}

// Builds the JSON schema of a tool. Each parameter is declared as a string and as required, so a
// tool with an optional or numeric one cannot be described through this helper.
ToolSpec make_tool(const char* name, const char* description,
                   std::vector<std::pair<const char*, const char*>> params) {
    Json props = Json::object();
    Json required = Json::array();
    for (const auto& [pname, pdesc] : params) {
        props[pname] = {{"type", "string"}, {"description", pdesc}};
        required.push_back(pname);
    }
    return {name, description,
            Json{{"type", "object"}, {"properties", props}, {"required", required}}};
}

}  // namespace

const std::vector<std::string>& skip_codes() {
    static const std::vector<std::string> codes = {
        SKIP_SYMLINK,  SKIP_TOO_BIG,     SKIP_BINARY,      SKIP_UNREADABLE,
        SKIP_EXCLUDED, SKIP_LIMIT_FILES, SKIP_LIMIT_BYTES, SKIP_SPECIAL};
    return codes;
}

const std::vector<std::string>& skip_dirs() {
    static const std::vector<std::string> dirs = {
        "dist",       "venv",        "build",         "vendor",       "__pycache__", "node_modules",
        ".hg",        ".git",        ".svn",          ".idea",        ".venv",       ".cache",
        ".terraform", ".mypy_cache", ".pytest_cache", "site-packages"};
    return dirs;
}

// Takes the exception as a pointer so that a catch (...) block can ask about it without knowing
// its type. Errors that are not SFTP errors give false.
bool server_answer(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const sftp::SFTPError& e) {
        return files::is_server_status(e);
    } catch (...) {
        return false;
    }
}

bool is_skip_dir(const std::string& name) {
    const auto& dirs = skip_dirs();
    return std::find(dirs.begin(), dirs.end(), name) != dirs.end();
}

// Works on the text alone and never asks the server, so links are not followed. "/a/../../b"
// becomes "/b", because a ".." at the root has nothing to remove; the relative "../a/.." becomes
// "..", because a leading ".." must stay. An empty relative result is written as ".".
std::string normalize_posix(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> out;
    for (auto& part : components(path)) {
        if (part == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!absolute) {
                out.push_back(part);
            }
        } else {
            out.push_back(part);
        }
    }
    const std::string body = joined(out);
    if (absolute) return "/" + body;
    return body.empty() ? "." : body;
}

// Decoding puts U+FFFD in place of invalid bytes, so encoding again gives different bytes: a lone
// FF comes back as EF BF BD.
bool valid_utf8(std::string_view bytes) {
    const QByteArray round =
        QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toUtf8();
    return std::string_view(round.constData(), static_cast<size_t>(round.size())) == bytes;
}

// The result can differ from the input in content and in length, so it serves for display and
// diffs but not for comparing a file with the server's.
std::string decode_lossy(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()))
        .toUtf8()
        .toStdString();
}

// Tabs and line breaks are refused too, since they lie below 0x20. Both length limits count bytes,
// first of the whole path and then of each component, so a short path with one overlong name still
// fails.
void check_model_path(const std::string& path) {
    for (unsigned char c : path) {
        // A NUL would cut the name short on the server; the others hide in a listing.
        if (c < 0x20 || c == 0x7f) throw SandboxError("path holds a control character");
    }
    if (path.size() > MAX_PATH_BYTES) throw SandboxError("path too long");
    for (const std::string& part : components(path)) {
        if (part.size() > MAX_NAME_BYTES) throw SandboxError("path too long");
    }
}

bool is_binary(std::string_view chunk) {
    // An empty file counts as text, which also keeps the division below from having a zero
    // divisor.
    if (chunk.empty()) return false;
    // One NUL byte decides it, however much readable text surrounds it.
    if (chunk.find('\0') != std::string_view::npos) return true;
    size_t printable = 0;
    for (unsigned char c : chunk) {
        // Tab, line feed, carriage return and printable ASCII count, and so does any byte from 128
        // up, so that text in UTF-8 or an 8-bit encoding is not taken for binary. Of 100 bytes 15
        // control characters still pass with 0.85, while 16 make the data binary.
        if (c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126) || c >= 128) ++printable;
    }
    return static_cast<double>(printable) / static_cast<double>(chunk.size()) < 0.85;
}

// Turns free text into a single file name: letters and digits of any script stay, as do "-", "_"
// and ".", and the rest become "_". "my site.conf/" gives "my_site.conf_" and, after trimming,
// "my_site.conf".
std::string safe_name(const std::string& text) {
    const QString in = QString::fromUtf8(text);
    QString out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        // A character above U+FFFF takes two QChars. They are joined for the letter test, then
        // copied or replaced as one, and the index skips the second half.
        const char32_t cp = in[i].isHighSurrogate() && i + 1 < in.size()
                                ? QChar::surrogateToUcs4(in[i], in[i + 1])
                                : in[i].unicode();
        const bool pair = cp > 0xFFFF;
        const bool keep = QChar::isLetterOrNumber(cp) || cp == '-' || cp == '_' || cp == '.';
        if (keep) {
            out += pair ? in.mid(i, 2) : QString(in[i]);
        } else {
            out += u'_';
        }
        if (pair) ++i;
    }
    // Trimming dots and underscores from both ends means that "." and ".." can never come out, nor
    // a name hidden by a leading dot. When nothing is left the name is "root", which is also what
    // the mount of "/" is called.
    qsizetype lo = 0, hi = out.size();
    while (lo < hi && (out[lo] == u'.' || out[lo] == u'_'))
        ++lo;
    while (hi > lo && (out[hi - 1] == u'.' || out[hi - 1] == u'_'))
        --hi;
    const QString name = out.mid(lo, hi - lo);
    return name.isEmpty() ? std::string("root") : name.toStdString();
}

// ---- Sandbox -------------------------------------------------------------

Sandbox::Sandbox() {
    std::string pattern = QDir::tempPath().toStdString() + "/tervana-ai-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
    // closing NUL.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        throw LocalFsError(std::string("cannot create the working folder: ") +
                           std::strerror(errno));
    }
    char real[PATH_MAX];
    // The temporary folder may itself be reached through a link. resolve compares resolved paths
    // with this root as text, so the root has to be in its real form or paths inside it would look
    // foreign.
    root_ = ::realpath(buf.data(), real) ? std::string(real) : std::string(buf.data());
    make_private_dir(tree(TREE_WORK));
    make_private_dir(tree(TREE_ORIG));
}

Sandbox::~Sandbox() {
    cleanup();
}

std::string Sandbox::tree(const char* name) const {
    return root_ + "/" + name;
}

// Returns the local path for a path given by the model or throws SandboxError. The textual
// refusals come first; after that links on the local disk are resolved and the result is tested
// once more against the tree's folder.
std::string Sandbox::resolve(const std::string& path, const char* tree_name) const {
    check_model_path(path);
    std::string p = trim(path);
    // Backslashes are converted before the tests, so "..\x" is recognised as a parent traversal
    // and "\etc" as absolute.
    std::replace(p.begin(), p.end(), '\\', '/');
    // The second half catches drive letters such as "C:/x", which do not begin with a slash.
    if ((!p.empty() && p.front() == '/') ||
        (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))) {
        throw SandboxError("path must be relative to the working copy root");
    }
    p = trim_slashes(p);
    if (p.empty() || p == "." || p == "..") throw SandboxError("empty path");
    if (std::filesystem::path(p).is_absolute() || std::filesystem::path(p).has_root_name()) {
        throw SandboxError("absolute path");
    }
    const auto parts = components(p);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        throw SandboxError("parent traversal");
    }
    const std::string base = tree(tree_name);
    const std::string resolved = resolve_links(base, parts);
    // The slash after the base matters: without it a neighbouring folder whose name merely begins
    // with the base's name would pass as inside.
    if (resolved != base && resolved.rfind(base + "/", 0) != 0) {
        throw SandboxError("outside sandbox");
    }
    return resolved;
}

// May run more than once, by an explicit call and again from the destructor: remove_all does not
// treat an absent folder as an error, and other errors are ignored.
void Sandbox::cleanup() {
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// ---- Workspace -----------------------------------------------------------

Workspace::Workspace(std::string host_label)
    : host_label_(std::move(host_label)), sandbox_(std::make_unique<Sandbox>()) {}

Workspace::~Workspace() = default;

// Each access to the server goes through this check, so a call before open ends in a SandboxError
// instead of a null dereference.
SSHSession& Workspace::need_session() const {
    if (!session_) throw SandboxError("no session");
    return *session_;
}

// Both paths must be normalized, without a trailing slash. "/etc/nginx" is within "/etc", but
// "/etcetera" is not, because its character at index 4 is "e" and not a slash.
bool folder_within(const std::string& inner, const std::string& outer) {
    if (inner == outer || outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// Works in two passes: all folders are checked first, and only then are mounts and local folders
// created, so a bad folder or an overlap adds no mount.
std::vector<Mount> Workspace::open(std::shared_ptr<SSHSession> session,
                                   const std::vector<std::string>& folders) {
    session_ = std::move(session);
    // Where each folder really is: a link or another spelling of one already
    // listed would give its files two rows.
    std::vector<std::pair<std::string, std::string>> places;  // as written, real
    for (const std::string& folder : folders) {
        const std::string text = trim(folder);
        if (text.empty() || text.front() != '/') {
            throw SandboxError("remote path must be absolute");
        }
        const std::string remote = normalize_posix(text);
        // The listing is thrown away. It is made so that a folder that does not exist or cannot be
        // read fails here and not at the first tool call.
        files::list_dir(need_session(), remote);
        const std::string real = normalize_posix(need_session().sftp().normalize(remote));
        // Compares the real paths in both directions, as the outer folder may be listed before or
        // after the inner one. The exception names the inner folder first, as the user wrote it,
        // then the outer one; the flag says that both are the same place.
        for (const auto& [other, other_real] : places) {
            if (folder_within(real, other_real)) {
                throw FolderOverlap(remote, other, real == other_real);
            }
            if (folder_within(other_real, real)) throw FolderOverlap(other, remote, false);
        }
        places.emplace_back(remote, real);
    }
    for (const auto& [remote, real] : places) {
        const auto parts = components(remote);
        std::string name = safe_name(parts.empty() ? std::string() : parts.back());
        std::string unique = name;
        // Two folders can end in the same name: /srv/a/conf and /opt/b/conf become "conf" and
        // "conf-2". The name must be unique because it is the first component of each file key and
        // so selects the mount.
        for (int n = 2;; ++n) {
            const bool taken = std::any_of(mounts_.begin(), mounts_.end(),
                                           [&](const Mount& m) { return m.name == unique; });
            if (!taken) break;
            if (n > 999) throw SandboxError("too many mounts");
            unique = name + "-" + std::to_string(n);
        }
        mounts_.push_back({remote, unique});
        make_private_dir(sandbox_->tree(TREE_WORK) + "/" + unique);
        make_private_dir(sandbox_->tree(TREE_ORIG) + "/" + unique);
    }
    return mounts_;
}

// Models often write "/nginx/a.conf" for "nginx/a.conf". The leading slash is dropped only when
// the first component is a mount name; any other absolute path stays as it is, and resolve refuses
// it.
std::string Workspace::normalize(const std::string& path) const {
    std::string p = trim(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (!p.empty() && p.front() == '/') {
        const std::string stripped = p.substr(
            p.find_first_not_of('/') == std::string::npos ? p.size() : p.find_first_not_of('/'));
        const std::string first = first_component(stripped);
        const bool mounted = std::any_of(mounts_.begin(), mounts_.end(),
                                         [&](const Mount& m) { return m.name == first; });
        if (mounted) return stripped;
    }
    return p;
}

// Matches the first component alone, and exactly. The result points into mounts_, so it must not
// be kept across a call of open, which can move the elements.
const Mount* Workspace::mount_for(const std::string& path) const {
    const std::string trimmed = trim_slashes(normalize(path));
    const auto slash = trimmed.find('/');
    const std::string first = slash == std::string::npos ? trimmed : trimmed.substr(0, slash);
    for (const Mount& m : mounts_) {
        if (m.name == first) return &m;
    }
    return nullptr;
}

// Replaces the mount name by the mount's remote folder. With nginx mounted from /etc/nginx,
// "nginx/conf.d/../a.conf" gives /etc/nginx/a.conf, while "nginx/../passwd" gives /etc/passwd and
// is refused. This is text only; links on the server are the business of check_way.
std::string Workspace::remote_path(const std::string& path) const {
    check_model_path(path);
    const Mount* mount = mount_for(path);
    if (!mount) throw SandboxError("unknown mount");
    const std::string trimmed = trim_slashes(normalize(path));
    const auto slash = trimmed.find('/');
    const std::string rest = slash == std::string::npos ? std::string() : trimmed.substr(slash + 1);
    const std::string remote = normalize_posix(mount->remote + "/" + rest);
    // The mount "/" needs its own case, since appending a slash to it would give "//", which no
    // normalized path begins with.
    const bool inside =
        remote == mount->remote ||
        (mount->remote == "/" ? remote.front() == '/' : remote.rfind(mount->remote + "/", 0) == 0);
    if (!inside) throw SandboxError("outside mount");
    return remote;
}

// Asks the server about each folder on the way, so that a file is not reached through a link or an
// excluded folder. A component that does not exist is no obstacle here; the callers deal with
// that.
void Workspace::check_way(const std::string& key, bool include_last) const {
    const Mount* mount = mount_for(key);
    if (!mount) return;
    const auto parts = components(key);
    // For files the last part is left out: fetch_file judges it and records the reason, and an
    // ordinary file may bear the name of an excluded folder, such as "build".
    const size_t end = include_last ? parts.size() : parts.size() - 1;
    std::string remote = mount->remote;
    // Starts at 1 because parts[0] is the mount name, which stands for mount->remote and does not
    // exist under that name on the server.
    for (size_t i = 1; i < end; ++i) {
        if (is_skip_dir(parts[i])) unavailable(SKIP_EXCLUDED);
        remote = files::join(remote, parts[i]);
        const auto attrs = lstat_or_none(need_session(), remote);
        if (attrs && S_ISLNK(attrs->permissions.value_or(0))) unavailable(SKIP_SYMLINK);
    }
}

// Returns null only when the server does not show the file. A skipped file does have an entry, so
// callers must look at `skipped` before they use the local copy. Entries are reused, including
// skipped ones, so a file is not fetched twice.
const WorkFile* Workspace::ensure_local(const std::string& path) {
    const std::string key = key_of(path);
    const auto found = files_.find(key);
    if (found != files_.end()) return &found->second;
    const std::string remote = remote_path(key);
    if (!lstat_or_none(need_session(), remote)) return nullptr;
    return &fetch_file(key, remote);
}

// Decides by type and size before opening anything, then reads, then judges the content. Whatever
// the result, an entry is stored under the key; only an exception leaves none, and then the next
// call tries again.
const WorkFile& Workspace::fetch_file(const std::string& key, const std::string& remote) {
    SSHSession& session = need_session();
    WorkFile entry;
    entry.rel = key;
    entry.remote = remote;
    const auto attrs = lstat_or_none(session, remote);
    // Zero means that the server gave no type. Such a file is still read, and the checks after the
    // read have to catch what could not be seen here.
    const uint32_t mode = attrs ? attrs->permissions.value_or(0) : 0;
    if (attrs) {
        entry.size = attrs->size.value_or(0);
        if (attrs->permissions) entry.mode = *attrs->permissions & 07777;
        if (attrs->uid) entry.uid = *attrs->uid;
        if (attrs->gid) entry.gid = *attrs->gid;
    }
    if (S_ISLNK(mode)) {
        entry.skipped = SKIP_SYMLINK;
    } else if (S_ISDIR(mode)) {
        // A folder is read like a file, and fails as unreadable.
    } else if (mode != 0 && !S_ISREG(mode)) {
        entry.skipped = SKIP_SPECIAL;
    } else if (entry.size > MAX_FILE_BYTES) {
        entry.skipped = SKIP_TOO_BIG;
    }
    if (entry.skipped.empty()) {
        // Entries recorded as skipped count towards the number of files as well, while
        // total_bytes_ grows only by what was really stored.
        if (files_.size() >= MAX_FILES) {
            entry.skipped = SKIP_LIMIT_FILES;
        } else if (total_bytes_ + entry.size > MAX_TOTAL_BYTES) {
            entry.skipped = SKIP_LIMIT_BYTES;
        }
    }
    if (entry.skipped.empty()) {
        std::string data;
        try {
            data = read_remote(session, remote, MAX_FILE_BYTES);
        } catch (...) {
            // A refused read concerns this file alone and becomes its skip reason. A local error
            // or a lost connection must not be recorded as a property of the file.
            if (!server_answer(std::current_exception())) throw;
            entry.skipped = SKIP_UNREADABLE;
        }
        if (entry.skipped.empty()) {
            // Needed in spite of the earlier size check: the server may have reported no size, or
            // the file may have grown in between. read_remote fetches one byte past the limit to
            // make this visible.
            if (data.size() > MAX_FILE_BYTES) {
                entry.skipped = SKIP_TOO_BIG;
            } else if (is_binary(std::string_view(data).substr(0, BINARY_PROBE))) {
                entry.skipped = SKIP_BINARY;
            } else {
                // The same bytes go into both trees. The second copy is never edited; changes,
                // revert and the conflict check of the upload all rely on it.
                write_private_file(sandbox_->tree(TREE_WORK) + "/" + key, data);
                write_private_file(sandbox_->tree(TREE_ORIG) + "/" + key, data);
                total_bytes_ += data.size();
            }
        }
    }
    files_[key] = entry;
    return files_[key];
}

std::string Workspace::list_directory(const std::string& path) {
    const std::string p = trim_slashes(normalize(path));
    // The root exists only as a list of mounts, so it is answered without asking the server.
    if (p.empty() || p == ".") {
        if (mounts_.empty()) return "(empty)";
        std::string out;
        for (const Mount& m : mounts_) {
            out += (out.empty() ? "" : "\n") + m.name + "/  (= " + m.remote + " on the server)";
        }
        return out;
    }
    const std::string remote = remote_path(p);
    // Called for its refusals alone; the returned path is not needed, as the entries come from the
    // server.
    sandbox_->resolve(p);
    // The last component is included because the folder itself must be neither a link nor an
    // excluded one before it is listed.
    check_way(key_of(p), true);
    std::vector<files::RemoteEntry> entries;
    try {
        entries = files::list_dir(need_session(), remote);
    } catch (const sftp::SFTPError& e) {
        if (!files::is_server_status(e)) throw;
        throw SandboxError(std::string("cannot list directory: ") + e.what());
    }
    if (entries.empty()) return "(empty)";
    std::string out;
    size_t shown = 0;
    for (const auto& e : entries) {
        const std::string name = e.name.toStdString();
        std::string line;
        const uint32_t type_mode = e.mode;
        // The order of the tests matters: a link is reported as a link whatever else the entry
        // says, and an excluded folder is caught before the branch for ordinary folders.
        if (e.is_link) {
            line = name + "  [not available: symlink]";
        } else if (e.is_dir && is_skip_dir(name)) {
            line = name + "/  [not available: excluded]";
        } else if (e.is_dir) {
            line = name + "/";
        } else if (type_mode != 0 && !S_ISREG(type_mode)) {
            line = name + "  [not available: special]";
        } else if (e.size > MAX_FILE_BYTES) {
            line = name + "  (" + std::to_string(e.size) + " bytes) [not available: too_big]";
        } else {
            line = name + "  (" + std::to_string(e.size) + " bytes)";
        }
        // Stops at the first line that would pass either limit, so the output is never cut inside
        // a line. The extra 1 stands for the line break between entries.
        if (shown == LIST_MAX_ENTRIES || out.size() + line.size() + 1 > LIST_MAX_BYTES) break;
        out += (out.empty() ? "" : "\n") + line;
        ++shown;
    }
    if (shown < entries.size()) {
        out += "\n... " + std::to_string(entries.size() - shown) + " more entries not shown";
    }
    return out;
}

// The work copy comes first, so the model reads back its own edits and not the server's state.
// Only when there is none does the server get asked.
std::string Workspace::read_file(const std::string& path) {
    const std::string p = normalize(path);
    const std::string local = sandbox_->resolve(p);
    const std::string key = key_of(p);
    if (!is_regular_file(local)) {
        check_way(key, false);
        const WorkFile* entry = ensure_local(key);
        if (!entry) throw SandboxError("no such file");
        if (!entry->skipped.empty()) unavailable(entry->skipped);
    }
    std::string data;
    if (!read_local_file(local, MAX_FILE_BYTES, data)) throw SandboxError("no such file");
    if (data.size() > MAX_FILE_BYTES) throw SandboxError("file too large");
    // Invalid bytes come out as U+FFFD. propose_edit refuses such files, since the model never saw
    // their true content.
    return decode_lossy(data);
}

// Writes to the work tree only. For a file not yet local it first fetches the original, so that
// changes has something to compare with and the upload can notice a conflict.
std::string Workspace::propose_edit(const std::string& path, const std::string& new_content) {
    const std::string p = normalize(path);
    const std::string local = sandbox_->resolve(p);
    const std::string key = key_of(p);
    if (is_directory(local)) throw SandboxError("path is a directory");
    if (!is_regular_file(local)) {
        if (!mount_for(key)) throw SandboxError("unknown mount");
        check_way(key, false);
        const WorkFile* entry = ensure_local(key);
        // A file skipped for its size or type was never copied, so replacing it would overwrite
        // content that nobody was shown.
        if (entry && !entry->skipped.empty()) unavailable(entry->skipped);
        if (!entry) {
            // The file does not exist yet. Its folder must, because the upload writes files and
            // creates no folders on the server.
            const std::string parent = files::parent_of(remote_path(key));
            if (!files::exists(need_session(), parent)) {
                throw SandboxError("parent directory does not exist");
            }
        }
    }
    // The model only ever saw this file with U+FFFD in place of its invalid
    // bytes: an edit would change bytes that no diff shows.
    std::string original;
    if (original_bytes(key, original) && !valid_utf8(original)) {
        throw SandboxError("the file is not valid UTF-8 text and cannot be edited");
    }
    if (new_content.size() > MAX_FILE_BYTES) throw SandboxError("content too large");
    write_private_file(local, new_content);
    // A fetched file already has its entry. A new one gets one here because changes walks files_
    // and would not find it otherwise; having no copy in the original tree is what marks it as
    // new.
    if (files_.find(key) == files_.end()) {
        WorkFile created;
        created.rel = key;
        created.remote = remote_path(key);
        created.size = new_content.size();
        files_[key] = created;
    }
    return "saved locally: " + key + " (" + std::to_string(code_points(new_content)) + " chars)";
}

// False means that there is no readable original, which callers take as the sign of a new file. An
// empty original gives true with empty bytes.
bool Workspace::original_bytes(const std::string& rel, std::string& out) const {
    std::string local;
    try {
        local = sandbox_->resolve(rel, TREE_ORIG);
    } catch (const SandboxError&) {
        return false;
    }
    if (!is_regular_file(local)) return false;
    return read_local_file(local, MAX_FILE_BYTES, out);
}

// Computed afresh from the two trees on each call, so edits and reverts show up without any
// bookkeeping. Entries that were skipped or have no work copy are left out.
std::vector<Change> Workspace::changes() const {
    std::vector<Change> out;
    for (const auto& [rel, entry] : files_) {
        if (!entry.skipped.empty()) continue;
        std::string work;
        try {
            work = sandbox_->resolve(rel);
        } catch (const SandboxError&) {
            continue;
        }
        std::string after;
        if (!is_regular_file(work) || !read_local_file(work, MAX_FILE_BYTES, after)) continue;
        std::string before;
        const bool is_new = !original_bytes(rel, before);
        // Compares the raw bytes before anything is decoded, so an untouched file with invalid
        // UTF-8 is not reported as changed.
        if (!is_new && before == after) continue;
        Change c;
        c.rel = rel;
        c.is_new = is_new;
        c.before = decode_lossy(before);
        c.after = decode_lossy(after);
        const UnifiedDiff d = unified_diff(c.before, c.after, rel);
        // Without diff text there would be nothing to show for approval, so the entry is left out
        // even if the bytes differ.
        if (d.text.empty()) continue;
        c.diff = d.text;
        c.added = d.added;
        c.removed = d.removed;
        if (!entry.remote.empty()) {
            c.remote = entry.remote;
        } else {
            try {
                c.remote = remote_path(rel);
            } catch (const SandboxError&) {
                continue;
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

// A fetched file gets its original bytes back; a new one has none, so its work copy is deleted.
// The entry in files_ stays, and changes passes over it as long as no work copy exists.
void Workspace::revert(const std::string& path) {
    const std::string key = key_of(normalize(path));
    std::string work;
    try {
        work = sandbox_->resolve(key);
    } catch (const SandboxError&) {
        return;
    }
    std::string original;
    if (original_bytes(key, original)) {
        write_private_file(work, original);
    } else if (is_regular_file(work)) {
        ::unlink(work.c_str());
    }
}

void Workspace::revert_all() {
    // The list is a finished copy, so rewriting and deleting work files inside the loop does not
    // disturb it.
    for (const Change& c : changes())
        revert(c.rel);
}

void Workspace::cleanup() {
    sandbox_->cleanup();
}

// ---- tools ---------------------------------------------------------------

const ToolSpec& tool_list() {
    static const ToolSpec tool = make_tool(
        "list_directory",
        "List the files and sub-folders of a folder of the LOCAL working copy. An empty path "
        "shows the top-level folders. Entries that were not copied (symbolic links, binary "
        "files, oversized files) are shown with the reason; they can be neither read nor edited.",
        {{"path", "Relative path such as \"nginx/conf.d\"; empty for the root."}});
    return tool;
}

const ToolSpec& tool_read() {
    static const ToolSpec tool = make_tool(
        "read_file",
        "Return the full text of a file of the LOCAL working copy. Read a file before you edit "
        "it: the returned content is what your edit replaces.",
        {{"path", "Relative path such as \"nginx/nginx.conf\"."}});
    return tool;
}

const ToolSpec& tool_edit() {
    static const ToolSpec tool = make_tool(
        "propose_edit",
        "Write the complete new content of a file in the LOCAL working copy. This never touches "
        "the server: the human reviews a diff afterwards and decides what to upload. Send the "
        "whole file, not a fragment: the content replaces the file completely.",
        {{"path", "Relative path of the file to write."},
         {"new_content", "The complete new content of the file."}});
    return tool;
}

// execute selects a tool by these same names, so a tool added here needs a branch there as well,
// or its calls are answered as unknown.
const std::vector<ToolSpec>& file_tools() {
    static const std::vector<ToolSpec> tools = {tool_list(), tool_read(), tool_edit()};
    return tools;
}

// The flag must match whether the run_command tool is really offered, as it only changes the
// sentence about commands and adds no tool by itself.
std::string system_prompt(bool commands) {
    const std::string commands_note =
        commands ? "You cannot run commands on the server yourself: the run_command tool asks the "
                   "human, who approves or declines each command before it runs."
                 : "You cannot run commands on the server.";
    return "You help a system administrator edit configuration and code files of a server. You "
           "work on a LOCAL COPY of the folders they selected: nothing you write reaches the "
           "server, and " +
           commands_note +
           " Every change you make is reviewed by the human as a diff and uploaded only if they "
           "approve it.\n\n"
           "How to work: look around with list_directory, read the files you need with "
           "read_file, make the smallest correct change with propose_edit, and explain in your "
           "final message what you changed and why. When the task is unclear, or the files do "
           "not contain what the task describes, say so instead of guessing: a wrong edit of a "
           "production configuration is expensive.\n\n"
           "Never invent the content of a file you have not read. Never put credentials, keys or "
           "passwords into a file. Keep each file's formatting, indentation and comment style.";
}

// Errors the model can react to become the text of the result, marked as errors, so that the
// conversation goes on. The result carries the id and name of the call it answers.
ToolResult execute(Workspace& workspace, const ToolCall& call) {
    const Json args = call.arguments.is_object() ? call.arguments : Json::object();
    const auto path_it = args.find("path");
    // An absent path or one of the wrong type becomes empty. That lists the mounts for
    // list_directory, whereas the other two tools answer with the error "empty path".
    const std::string path =
        path_it != args.end() && path_it->is_string() ? path_it->get<std::string>() : "";
    ToolResult result{call.id, call.name, {}, false};
    auto fail = [&](const std::string& text) {
        result.content = "error: " + text;
        result.is_error = true;
    };
    try {
        if (call.name == tool_list().name) {
            result.content = workspace.list_directory(path);
        } else if (call.name == tool_read().name) {
            result.content = workspace.read_file(path);
        } else if (call.name == tool_edit().name) {
            const auto content = args.find("new_content");
            // Checked separately from the path: taking absent content as empty text would silently
            // empty the file.
            if (content == args.end() || !content->is_string()) {
                throw SandboxError("new_content must be a string");
            }
            result.content = workspace.propose_edit(path, content->get<std::string>());
        } else {
            result.content = "unknown tool: " + call.name;
            result.is_error = true;
        }
    } catch (const SandboxError& e) {
        fail(e.what());
    } catch (const LocalFsError& e) {
        fail(e.what());
    } catch (const files::FilesError& e) {
        fail(e.what());
    } catch (const sftp::SFTPError& e) {
        // A dead connection is no answer to the model, since each further call would fail too; it
        // leaves the function and reaches whoever runs the conversation.
        if (!files::is_server_status(e)) throw;
        fail(e.what());
    }
    return result;
}

// Asks for one byte more than the limit, so callers can tell a file of exactly that size from a
// longer one: with a limit of 100, a file of 250 bytes yields at most 101. The caller has to
// compare the size, as no error is raised here.
std::string read_remote(SSHSession& session, const std::string& path, uint64_t limit) {
    auto file = session.sftp().open(path, "r");
    std::string data = file->read_at(0, static_cast<size_t>(limit + 1));
    file->close();
    return data;
}

}  // namespace tv::ai
