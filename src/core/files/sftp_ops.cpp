#include "core/files/sftp_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <algorithm>

#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::files {

using sftp::SFTPError;

FilesError::FilesError(Kind k, std::string detail, uint64_t n)
    : std::runtime_error(detail), kind(k), path(std::move(detail)), size(n) {}

bool is_server_status(const SFTPError& error) {
    return error.code != sftp::FX_CONNECTION_LOST && error.code != sftp::FX_NO_CONNECTION &&
           error.code != sftp::FX_BAD_MESSAGE;
}

std::string join(const std::string& base, const std::string& part) {
    if (!part.empty() && part.front() == '/') return part;
    if (base.empty() || base.back() == '/') return base + part;
    return base + "/" + part;
}

std::string parent_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto cut = p.rfind('/');
    if (cut == std::string::npos || cut == 0) return "/";
    p.resize(cut);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

std::string last_component(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.empty()) return path.empty() ? path : "/";
    const auto cut = p.rfind('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool is_plain_name(const std::string& name, bool local) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
    return !local || name.find('\\') == std::string::npos;
}

QString format_mode(uint32_t mode) {
    QString out(10, u'-');
    switch (mode & S_IFMT) {
        case S_IFDIR:
            out[0] = u'd';
            break;
        case S_IFLNK:
            out[0] = u'l';
            break;
        case S_IFCHR:
            out[0] = u'c';
            break;
        case S_IFBLK:
            out[0] = u'b';
            break;
        case S_IFIFO:
            out[0] = u'p';
            break;
        case S_IFSOCK:
            out[0] = u's';
            break;
        default:
            break;
    }
    struct Group {
        int shift;
        uint32_t special;
        char16_t with_x, without_x;
    };
    constexpr Group groups[] = {
        {6, 04000, u's', u'S'}, {3, 02000, u's', u'S'}, {0, 01000, u't', u'T'}};
    int at = 1;
    for (const auto& g : groups) {
        const uint32_t bits = (mode >> g.shift) & 7;
        if (bits & 4) out[at] = u'r';
        if (bits & 2) out[at + 1] = u'w';
        const bool x = bits & 1;
        if (mode & g.special) {
            out[at + 2] = x ? g.with_x : g.without_x;
        } else if (x) {
            out[at + 2] = u'x';
        }
        at += 3;
    }
    return out;
}

QString octal_digits(uint32_t mode) {
    return QString::number(mode, 8);
}

void sort_entries(std::vector<RemoteEntry>& entries) {
    std::vector<std::pair<QString, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(entries[i].name.toLower(), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
        if (da != db) return da;
        return a.first < b.first;
    });
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& k : keys)
        sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

RemoteEntry entry_from_attr(const std::string& raw_name, const sftp::Attributes& a) {
    RemoteEntry e;
    e.raw_name = raw_name;
    e.name = QString::fromUtf8(raw_name);
    e.size = a.size.value_or(0);
    e.mode = a.permissions.value_or(0);
    e.mtime = a.mtime.value_or(0);
    e.uid = a.uid.value_or(0);
    e.gid = a.gid.value_or(0);
    e.is_link = S_ISLNK(e.mode);
    e.is_dir = S_ISDIR(e.mode);
    return e;
}

std::vector<RemoteEntry> list_dir(sftp::SftpClient& client, const std::string& path) {
    std::vector<RemoteEntry> entries;
    std::vector<std::string> link_paths;
    std::vector<size_t> link_at;
    for (const auto& d : client.listdir_attr(path)) {
        // An empty name would make a delete act on the folder itself.
        if (!is_plain_name(d.name)) continue;
        entries.push_back(entry_from_attr(d.name, d.attrs));
        if (entries.back().is_link) {
            link_paths.push_back(join(path, d.name));
            link_at.push_back(entries.size() - 1);
        }
    }
    const auto targets = client.stat_many(link_paths);
    for (size_t i = 0; i < targets.size(); ++i) {
        RemoteEntry& e = entries[link_at[i]];
        if (targets[i].attrs) {
            e.is_dir = S_ISDIR(targets[i].attrs->permissions.value_or(0));
        } else {
            e.link_broken = true;
        }
    }
    sort_entries(entries);
    return entries;
}

RemoteEntry stat(sftp::SftpClient& client, const std::string& path) {
    RemoteEntry e = entry_from_attr(last_component(path), client.stat(path));
    e.is_link = false;
    return e;
}

bool exists(sftp::SftpClient& client, const std::string& path) {
    try {
        client.stat(path);
        return true;
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        return false;
    }
}

QString read_text(sftp::SftpClient& client, const std::string& path) {
    sftp::Attributes a;
    try {
        a = client.stat(path);
    } catch (const SFTPError& e) {
        if (e.code == sftp::FX_NO_SUCH_FILE) return QString();
        throw;
    }
    // A FIFO would block the single-threaded server and every call after it;
    // a device such as /dev/zero reads for ever.
    if (!S_ISREG(a.permissions.value_or(S_IFREG))) {
        throw FilesError(FilesError::Kind::not_regular, path);
    }
    const uint64_t size = a.size.value_or(0);
    if (size > MAX_EDITABLE_SIZE) throw FilesError(FilesError::Kind::too_large, path, size);
    auto file = client.open(path, "r");
    // The size may have been wrong or grown: read one byte past the limit at most.
    const std::string data = file->read_at(0, MAX_EDITABLE_SIZE + 1);
    file->close();
    if (data.size() > MAX_EDITABLE_SIZE) {
        throw FilesError(FilesError::Kind::too_large, path, std::max<uint64_t>(size, data.size()));
    }
    return QString::fromUtf8(data);
}

namespace {

void write_in_place(sftp::SftpClient& client, const std::string& path,
                    const std::function<void(sftp::File&)>& write) {
    auto file = client.open(path, "w");
    write(*file);
    file->close();
}

std::string temp_name_for(const std::string& path) {
    const std::string dir = path.find('/') == std::string::npos ? std::string() : parent_of(path);
    const std::string name = ".tervana-" + std::to_string(::getpid()) + "-" +
                             std::to_string(QRandomGenerator::global()->generate64()) + ".tmp";
    return dir.empty() ? name : join(dir, name);
}

void drop_temp(sftp::SftpClient& client, const std::string& temp) noexcept {
    try {
        client.remove(temp);
    } catch (...) {
    }
}

}  // namespace

void replace_remote_file(sftp::SftpClient& client, const std::string& path,
                         const std::function<void(sftp::File&)>& write) {
    // A name that does not exist yet (not even as a link) is created
    // exclusively and written directly: there is no original to keep, and a
    // failed write removes what it made. This saves the temporary file's
    // round trips on every new file of a large upload.
    std::unique_ptr<sftp::File> fresh;
    try {
        fresh = client.open(path, "x", 0666);
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
    }
    if (fresh) {
        try {
            write(*fresh);
            fresh->close();
        } catch (...) {
            fresh.reset();
            drop_temp(client, path);
            throw;
        }
        return;
    }
    if (!client.has_extension("posix-rename@openssh.com"))
        return write_in_place(client, path, write);
    std::optional<sftp::Attributes> old;
    try {
        old = client.lstat(path);
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
    }
    // A rename would replace the link itself; writing through it keeps it.
    if (old && S_ISLNK(old->permissions.value_or(0))) return write_in_place(client, path, write);

    const std::string temp = temp_name_for(path);
    std::unique_ptr<sftp::File> file;
    try {
        // A new file takes the server's default mode; an existing one's bits
        // are put back after the write.
        file = client.open(temp, "x", old ? 0600 : 0666);
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        return write_in_place(client, path, write);
    }
    if (old && old->uid && old->gid) {
        bool same = false;
        try {
            const auto mine = file->stat();
            same = mine.uid == old->uid && mine.gid == old->gid;
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
        }
        if (!same) {
            try {
                client.chown(temp, *old->uid, *old->gid);
            } catch (const SFTPError& e) {
                file.reset();
                drop_temp(client, temp);
                if (!is_server_status(e)) throw;
                // Nothing is written yet: in place keeps the owner.
                return write_in_place(client, path, write);
            }
        }
    }
    try {
        write(*file);
        file->close();
        // After the write: the kernel clears setuid and setgid on a write.
        if (old && old->permissions) client.chmod(temp, permission_bits(*old->permissions));
        client.posix_rename(temp, path);
    } catch (...) {
        file.reset();
        drop_temp(client, temp);
        throw;
    }
}

void write_text(sftp::SftpClient& client, const std::string& path, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    replace_remote_file(client, path, [&](sftp::File& f) {
        f.write_at(0, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    });
}

// ---- over the session ----------------------------------------------------

std::vector<RemoteEntry> list_dir(SSHSession& session, const std::string& path) {
    return list_dir(session.sftp(), path);
}

std::string home(SSHSession& session) {
    try {
        return session.sftp().normalize(".");
    } catch (const std::exception&) {
    }
    const ExecResult r = session.exec_command(sh("pwd"));
    const QString out = r.out.trimmed();
    return out.isEmpty() ? std::string("/") : out.toStdString();
}

RemoteEntry stat(SSHSession& session, const std::string& path) {
    return stat(session.sftp(), path);
}

bool exists(SSHSession& session, const std::string& path) {
    return exists(session.sftp(), path);
}

void mkdir(SSHSession& session, const std::string& path) {
    session.sftp().mkdir(path, 0777);
}

void rename(SSHSession& session, const std::string& from, const std::string& to) {
    session.sftp().rename(from, to);
}

std::string chmod_command(const std::string& path, uint32_t mode) {
    std::string cmd = "chmod -R ";
    cmd.append(octal_digits(mode).toStdString()).append(" -- ").append(quote_bytes(path));
    return cmd;
}

void chmod(SSHSession& session, const std::string& path, uint32_t mode, bool recursive) {
    if (!recursive) return session.sftp().chmod(path, mode);
    const ExecResult r =
        session.exec_command(sh_bytes(QByteArray::fromStdString(chmod_command(path, mode))));
    if (r.status == 0) return;
    const QString err = r.err.trimmed();
    if (!err.isEmpty()) throw std::runtime_error(err.toStdString());
    throw FilesError(FilesError::Kind::command_failed,
                     "chmod -R " + octal_digits(mode).toStdString() + " failed");
}

std::string remove_command(const std::vector<RemoveTarget>& targets) {
    std::string cmd = "rm -rf --";
    for (const auto& t : targets) {
        cmd.push_back(' ');
        cmd.append(quote_bytes(t.first));
    }
    return cmd;
}

namespace {

bool gone(const SFTPError& e) {
    return e.code == sftp::FX_NO_SUCH_FILE;
}

void remove_tree(sftp::SftpClient& client, const std::string& dir) {
    std::vector<sftp::DirEntry> children;
    try {
        children = client.listdir_attr(dir);
    } catch (const SFTPError& e) {
        if (gone(e)) return;
        throw;
    }
    for (const auto& c : children) {
        if (!is_plain_name(c.name)) continue;
        const std::string p = join(dir, c.name);
        try {
            if (S_ISDIR(c.attrs.permissions.value_or(0))) {
                remove_tree(client, p);
            } else {
                client.remove(p);
            }
        } catch (const SFTPError& e) {
            if (!gone(e)) throw;
        }
    }
    try {
        client.rmdir(dir);
    } catch (const SFTPError& e) {
        if (!gone(e)) throw;
    }
}

}  // namespace

void remove(SSHSession& session, const std::string& path, bool is_dir) {
    remove_many(session, {{path, is_dir}});
}

void remove_many(SSHSession& session, const std::vector<RemoveTarget>& targets) {
    if (targets.empty()) return;
    ExecResult r;
    try {
        r = session.exec_command(sh_bytes(QByteArray::fromStdString(remove_command(targets))));
    } catch (const std::exception&) {
        r.status = 1;  // a command that did not run counts as failed
    }
    if (r.status == 0) return;
    // The command may have removed part of it (or still run after a time-out):
    // what is already gone counts as removed.
    std::vector<std::string> failures;
    auto& client = session.sftp();
    for (const auto& [path, is_dir] : targets) {
        try {
            if (is_dir) {
                remove_tree(client, path);
            } else {
                try {
                    client.remove(path);
                } catch (const SFTPError& e) {
                    if (!gone(e)) throw;
                }
            }
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
            failures.push_back(path + ": " + e.what());
        }
    }
    if (failures.empty()) return;
    const QString err = r.err.trimmed();
    if (!err.isEmpty()) throw std::runtime_error(err.toStdString());
    std::string joined;
    for (const auto& f : failures)
        joined += (joined.empty() ? "" : "\n") + f;
    throw std::runtime_error(joined);
}

QString read_text(SSHSession& session, const std::string& path) {
    return read_text(session.sftp(), path);
}

void write_text(SSHSession& session, const std::string& path, const QString& text) {
    write_text(session.sftp(), path, text);
}

}  // namespace tv::files
