/*
 * Loads known_hosts files into a HostKeyTable for connecting, and edits the application's own file
 * when a key is trusted or forgotten. Loading decodes the text and takes name lists apart; editing
 * filters raw lines by their leading fields and writes the whole file anew. apply_to_client hands
 * a connection the table together with the policy that refuses names missing from it. No table is
 * kept between calls, so an edit takes effect at the next load.
 */
#include "core/ssh/host_keys.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <stdexcept>

#include "core/config.h"
#include "core/json_file.h"

namespace tv::host_keys {
namespace {

QStringList fields_of(const QString& line) {
    static const QRegularExpression blanks("\\s+");
    return line.trimmed().split(blanks, Qt::SkipEmptyParts);
}

std::optional<QStringList> read_lines(const QString& path) {
    QFile f(path);
    if (!f.exists()) return QStringList();
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QString text = QString::fromUtf8(f.readAll());
    // Without this, the final newline would yield an extra empty line: "a\nb\n" is two lines, not
    // three.
    if (text.endsWith('\n')) text.chop(1);
    if (text.isEmpty()) return QStringList();
    return text.split('\n');
}

// trust and forget work on bytes, so that every line they do not change is
// written back exactly, whatever its encoding.
using Lines = QList<QByteArray>;

// No file gives an empty list, while a file that cannot be read gives nullopt. The callers write
// back what they get, so the two must stay distinct.
std::optional<Lines> read_raw_lines(const QString& path) {
    QFile f(path);
    if (!f.exists()) return Lines();
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray text = f.readAll();
    // A read that broke off midway counts as a failure; otherwise the shortened text would be
    // written back and the remaining keys lost.
    if (f.error() != QFileDevice::NoError) return std::nullopt;
    if (text.endsWith('\n')) text.chop(1);
    if (text.isEmpty()) return Lines();
    return text.split('\n');
}

// The first two fields of a line split at runs of blanks, and whether it has a third.
struct LineHead {
    QByteArray name, type;
    bool has_key = false;
};

LineHead head_of(const QByteArray& line) {
    // simplified() trims the line and turns each run of blanks or tabs into one space. It works on
    // a copy, so the line itself keeps its spacing.
    const QList<QByteArray> f = line.simplified().split(' ');
    LineHead h;
    if (!f.isEmpty()) h.name = f[0];
    if (f.size() > 1) h.type = f[1];
    h.has_key = f.size() > 2;
    return h;
}

void write_lines(const QString& path, const Lines& lines) {
    QByteArray text = lines.join('\n');
    // Restores the final newline dropped on reading; a file that had none gains one. An empty list
    // gives an empty file.
    if (!lines.isEmpty()) text += '\n';
    if (!json_file::atomic_write(path, text, {.mode = 0600})) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace

ssh::MissingKeyPolicy reject_unknown_host_key() {
    return [](const std::string& hostname, const ssh::PublicKey& key) {
        throw UnknownHostKey(hostname, key);
    };
}

QString app_known_hosts_path() {
    return config::app_dir() + "/known_hosts";
}
QString system_known_hosts_path() {
    return QDir::homePath() + "/.ssh/known_hosts";
}

HostKeyInfo describe(const std::string& host, int port, const ssh::PublicKey& key) {
    HostKeyInfo info;
    info.host = host;
    info.port = port;
    info.key_type = key.type;
    info.bits = key.bits;
    info.fingerprint_sha256 = key.sha256_fingerprint;
    // The MD5 text is made of bare hex pairs and needs its prefix here; the SHA-256 text from
    // libssh already has one.
    info.fingerprint_md5 = "MD5:" + key.md5_fingerprint;
    info.base64 = key.base64;
    return info;
}

void _load_into(ssh::HostKeyTable& table, const QString& path) {
    const auto lines = read_lines(path);
    if (!lines) return;
    for (const QString& line : *lines) {
        const QStringList f = fields_of(line);
        if (f.size() < 3 || f[0].startsWith('#')) continue;
        // Markers: a revoked key or a certificate authority is never a trusted key.
        if (f[0].startsWith('@')) continue;
        const std::string type = f[1].toStdString();
        const std::string base64 = f[2].toStdString();
        // One line may name several hosts: "web1,[web1]:2222 ssh-rsa KEY" adds the key under both
        // names.
        for (const QString& name : f[0].split(',', Qt::SkipEmptyParts)) {
            if (name.startsWith("|1|")) {
                table.add_hashed(name.toStdString(), type, base64);
            } else if (!name.contains('*') && !name.contains('?') && !name.startsWith('!')) {
                // The table matches exact names, so patterns and negations are left out. A host
                // covered only by a wildcard therefore counts as unknown.
                table.add(name.toStdString(), type, base64);
            }
        }
    }
}

ssh::HostKeyTable load_known_hosts() {
    ssh::HostKeyTable table;
    try {
        // Loaded first because HostKeyTable::add keeps the first key of a type for a name: a plain
        // entry here wins over one in the user's file.
        _load_into(table, app_known_hosts_path());
    } catch (const std::exception&) {
        // A folder that cannot be made: nothing trusted from it.
    }
    if (INCLUDE_SYSTEM_KNOWN_HOSTS) _load_into(table, system_known_hosts_path());
    return table;
}

// Must run before the connect, and again for a later one if keys have been trusted or forgotten
// since.
void apply_to_client(ssh::ConnectOptions& options) {
    options.host_keys = load_known_hosts();
    options.missing_key_policy = reject_unknown_host_key();
}

std::map<std::string, std::string> lookup(const std::string& host, int port) {
    std::map<std::string, std::string> out;
    for (const auto& [type, base64] : load_known_hosts().lookup(host_key_name(host, port))) {
        // The table returns at most one key per type, so emplace drops nothing.
        out.emplace(type, base64);
    }
    return out;
}

bool is_known(const std::string& host, int port) {
    return !lookup(host, port).empty();
}

void trust(const std::string& host, int port, const std::string& key_type,
           const std::string& base64) {
    const QString path = app_known_hosts_path();
    const auto lines = read_raw_lines(path);
    if (!lines) throw std::runtime_error("cannot read " + path.toStdString());
    const QByteArray name = QByteArray::fromStdString(host_key_name(host, port));
    const QByteArray type = QByteArray::fromStdString(key_type);
    Lines kept;
    for (const QByteArray& line : *lines) {
        const LineHead h = head_of(line);
        // Name and type must both match: trusting a new ssh-ed25519 key for "[web1]:2222" drops
        // the old ssh-ed25519 line of that name and keeps its ssh-rsa line. Lines with fewer than
        // three fields stay.
        if (h.has_key && h.name == name && h.type == type) continue;
        kept << line;
    }
    kept << name + ' ' + type + ' ' + QByteArray::fromStdString(base64);
    write_lines(path, kept);
}

void forget(const std::string& host, int port) {
    const QString path = app_known_hosts_path();
    // Without a file there is nothing to remove, and going on would create an empty one.
    if (!QFile::exists(path)) return;
    const auto lines = read_raw_lines(path);
    // An unreadable file is left as it is and no error is raised, whereas trust throws.
    if (!lines) return;
    const QByteArray name = QByteArray::fromStdString(host_key_name(host, port));
    Lines kept;
    for (const QByteArray& line : *lines) {
        // The type is not compared, so the RSA and Ed25519 lines of a name go together. The same
        // host on another port has a different name and stays.
        if (head_of(line).name == name) continue;
        kept << line;
    }
    write_lines(path, kept);
}

}  // namespace tv::host_keys
