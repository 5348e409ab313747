#include "core/files/transfer_plan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/files/local_paths.h"
#include "core/files/path_bytes.h"
#include "core/ssh/ssh_session.h"

namespace tv::files {

using sftp::SFTPError;

int TransferPlan::file_count() const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.is_dir; }));
}

namespace {

struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno&) const = default;
};

// Entry names of a local folder in code-point order (UTF-8 byte order).
std::optional<std::vector<std::string>> local_names(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// What the walk knows of a destination on the server.
enum class There { unknown, absent, other, folder };

There there_from(const sftp::SftpClient::StatResult& r) {
    if (!r.attrs) return There::absent;
    return S_ISDIR(r.attrs->permissions.value_or(0)) ? There::folder : There::other;
}

// One plan's running count against its bounds.
struct Walk {
    TransferPlan& plan;
    const PlanLimits& limits;
    uint64_t entries = 0;
    InsideFolder inside{QString()};  // the chosen folder of a download

    void count(uint64_t n) {
        entries += n;
        if (entries > limits.max_entries)
            throw FilesError(FilesError::Kind::too_many, std::string(), limits.max_entries);
    }
    void enter(size_t depth, const std::string& path) const {
        if (depth >= static_cast<size_t>(limits.max_depth))
            throw FilesError(FilesError::Kind::too_deep, path,
                             static_cast<uint64_t>(limits.max_depth));
    }
    uint64_t left() const { return limits.max_entries - std::min(entries, limits.max_entries); }
    static void check_cancel() {
        if (sftp::CancelScope::requested()) throw sftp::Cancelled();
    }
};

void walk_local(sftp::SftpClient& client, const std::string& local, const std::string& remote,
                Walk& walk, std::vector<DevIno>& chain, There there = There::unknown) {
    TransferPlan& plan = walk.plan;
    Walk::check_cancel();
    struct stat st {};
    // stat follows links: a broken link fails here and is left out.
    if (::stat(local.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const DevIno id{st.st_dev, st.st_ino};
        if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;  // a link loop
        walk.enter(chain.size(), local);
        plan.items.push_back({Direction::upload, path_text(local), path_text(remote), 0, true});
        const auto names = local_names(local);
        if (!names) return;
        walk.count(names->size());
        if (there == There::unknown) there = there_from(client.stat_many({remote}).front());
        // The conflict tests of a whole folder in one pipelined batch, and
        // none at all below a folder the server does not have.
        std::vector<std::string> targets;
        targets.reserve(names->size());
        for (const auto& n : *names)
            targets.push_back(join(remote, n));
        std::vector<There> found(targets.size(), There::absent);
        if (there == There::folder) {
            const auto results = client.stat_many(targets);
            for (size_t i = 0; i < results.size(); ++i)
                found[i] = there_from(results[i]);
        }
        chain.push_back(id);
        for (size_t i = 0; i < names->size(); ++i)
            walk_local(client, local + "/" + (*names)[i], targets[i], walk, chain, found[i]);
        chain.pop_back();
        return;
    }
    if (!S_ISREG(st.st_mode)) return;  // FIFOs, sockets and devices would block or never end
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const bool taken = there == There::unknown ? exists(client, remote) : there != There::absent;
    if (taken) plan.conflicts << path_text(remote);
    plan.items.push_back({Direction::upload, path_text(local), path_text(remote), size, false});
    plan.total_bytes += size;
}

// "." and ".." taken out by the text alone.
std::string lexical(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t cut = path.find('/', at);
        if (cut == std::string::npos) cut = path.size();
        const std::string part = path.substr(at, cut - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = cut + 1;
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// Where a link leads, followed link by link with our own reading of the
// targets: a server's REALPATH may only tidy the text, and a loop through
// "self -> ." must still be seen.
std::string follow_links(sftp::SftpClient& client, std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        std::string target;
        try {
            if (!S_ISLNK(client.lstat(path).permissions.value_or(0))) break;
            target = client.readlink(path);
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
            break;
        }
        path = lexical(!target.empty() && target.front() == '/' ? target
                                                                : parent_of(path) + "/" + target);
    }
    return path;
}

// `known`: the entry's attributes with links followed, when the folder's
// listing already gave them. `real`: the path with every link we met
// resolved by us, which is what loops are told by.
void walk_remote(sftp::SftpClient& client, const std::string& remote, const std::string& real,
                 const QString& local, Walk& walk, std::vector<std::string>& chain,
                 const sftp::Attributes* known = nullptr) {
    TransferPlan& plan = walk.plan;
    Walk::check_cancel();
    sftp::Attributes a;
    if (known) {
        a = *known;
    } else {
        try {
            a = client.stat(remote);
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
            return;
        }
    }
    if (!walk.inside(local)) {
        plan.skipped << path_text(remote);
        return;
    }
    const uint32_t mode = a.permissions.value_or(0);
    if (S_ISDIR(mode)) {
        if (std::find(chain.begin(), chain.end(), real) != chain.end()) return;  // a link loop
        walk.enter(chain.size(), remote);
        plan.items.push_back({Direction::download, local, path_text(remote), 0, true});
        std::vector<sftp::DirEntry> children;
        try {
            children = client.listdir_attr(remote, walk.left());
        } catch (const sftp::LimitExceeded&) {
            throw FilesError(FilesError::Kind::too_many, remote, walk.limits.max_entries);
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
            return;
        }
        walk.count(children.size());
        // "../x", "/abs" or "" from a server would land outside the folder.
        std::erase_if(children, [&](const auto& c) {
            if (is_plain_name(c.name, true)) return false;
            plan.skipped << path_text(remote) + "/" + path_text(c.name);
            return true;
        });
        std::sort(children.begin(), children.end(),
                  [](const auto& x, const auto& y) { return x.name < y.name; });
        // The listing describes links themselves: their targets in one
        // pipelined batch; a broken link is left out.
        std::vector<std::string> links;
        for (const auto& c : children) {
            if (S_ISLNK(c.attrs.permissions.value_or(0))) links.push_back(join(remote, c.name));
        }
        const auto targets = client.stat_many(links);
        size_t next_link = 0;
        chain.push_back(real);
        for (const auto& c : children) {
            const std::string path = join(remote, c.name);
            std::string child_real = lexical(real + "/" + c.name);
            const sftp::Attributes* attrs = &c.attrs;
            if (S_ISLNK(c.attrs.permissions.value_or(0))) {
                const auto& target = targets[next_link++].attrs;
                if (!target) continue;
                attrs = &*target;
                if (S_ISDIR(target->permissions.value_or(0)))
                    child_real = follow_links(client, child_real);
            } else if (!c.attrs.permissions) {
                attrs = nullptr;  // no type in the listing: ask
            }
            walk_remote(client, path, child_real, local + "/" + path_text(c.name), walk, chain,
                        attrs);
        }
        chain.pop_back();
        return;
    }
    if (mode != 0 && !S_ISREG(mode)) return;
    const uint64_t size = a.size.value_or(0);
    if (local_exists(local)) plan.conflicts << local;
    plan.items.push_back({Direction::download, local, path_text(remote), size, false});
    plan.total_bytes += size;
}

}  // namespace

TransferPlan plan_upload(sftp::SftpClient& client, const QStringList& local_paths,
                         const QString& remote_folder, const PlanLimits& limits) {
    TransferPlan plan;
    plan.direction = Direction::upload;
    Walk walk{plan, limits};
    std::vector<DevIno> chain;
    for (const QString& p : local_paths) {
        const std::string local = path_bytes(p);
        walk_local(client, local, join(path_bytes(remote_folder), last_component(local)), walk,
                   chain);
    }
    return plan;
}

TransferPlan plan_download(sftp::SftpClient& client, const QStringList& remote_paths,
                           const QString& local_folder, const PlanLimits& limits) {
    TransferPlan plan;
    plan.direction = Direction::download;
    plan.local_root = local_folder;
    Walk walk{plan, limits};
    walk.inside = InsideFolder(local_folder);
    std::vector<std::string> chain;
    for (const QString& p : remote_paths) {
        const std::string remote = path_bytes(p);
        const std::string name = last_component(remote);
        if (!is_plain_name(name, true)) {
            plan.skipped << p;
            continue;
        }
        // The top as the server sees it; below it, links are followed by us.
        std::string real = lexical(remote);
        try {
            real = lexical(client.normalize(remote));
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
        }
        walk_remote(client, remote, follow_links(client, real),
                    local_folder + "/" + path_text(name), walk, chain);
    }
    return plan;
}

TransferPlan plan_upload(SSHSession& session, const QStringList& local_paths,
                         const QString& remote_folder) {
    return plan_upload(session.sftp(), local_paths, remote_folder);
}

TransferPlan plan_download(SSHSession& session, const QStringList& remote_paths,
                           const QString& local_folder) {
    return plan_download(session.sftp(), remote_paths, local_folder);
}

}  // namespace tv::files
