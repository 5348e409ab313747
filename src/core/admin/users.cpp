/*
 * Reads a server's accounts from one marked probe and builds the shell lines that change them.
 * Reading goes from load_inventory through read_inventory_reply to parse_inventory;
 * load_lock_states comes after, since it needs the users and the sudo flag already filled in. The
 * command builders touch no server: they pick a tool from the Inventory's flags, check the names
 * and return a quoted line. The lines take effect when they are handed to apply, while a password
 * goes through set_password alone.
 */
#include "core/admin/users.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "core/admin/admin_script.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"

namespace tv::users {

namespace {

// Decimal with blanks around it and an optional sign.
std::optional<qint64> parse_int(QStringView text) {
    text = text.trimmed();
    if (text.isEmpty()) return std::nullopt;
    qsizetype i = 0;
    if (text[0] == '+' || text[0] == '-') i = 1;
    if (i == text.size()) return std::nullopt;
    for (qsizetype k = i; k < text.size(); ++k) {
        // isDigit is true for decimal digits of other scripts too, so the second test narrows it
        // to ASCII.
        if (!text[k].isDigit() || text[k].unicode() > 127) return std::nullopt;
    }
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    // Digits alone can still overflow: 9223372036854775808 is one past the qint64 range, so ok is
    // false and parse_inventory skips the line that held it.
    if (!ok) return std::nullopt;
    return v;
}

// Takes the first word made of digits alone, so "UID_MIN", tabs and "1000" give 1000 whatever the
// padding. A number too large for qint64 is passed over, and an empty section gives
// DEFAULT_UID_MIN.
qint64 read_uid_min(const QStringList& lines) {
    QString text = lines.join(' ');
    text.replace('\t', ' ');
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        if (std::all_of(word.begin(), word.end(), [](QChar c) { return c >= '0' && c <= '9'; })) {
            bool ok = false;
            const qint64 v = word.toLongLong(&ok);
            if (ok) return v;
        }
    }
    return DEFAULT_UID_MIN;
}

bool is_control(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// Turns the predicate into an exception, so a builder stops before it can return a line with a bad
// name in it.
void require_name(const QString& name) {
    if (!valid_name(name))
        throw UsersError(UsersError::Code::invalid_name, QStringLiteral("invalid name: ") + name);
}

// Looser than require_name: an account or group the server already has may break the strict rule
// and must still be open to changes.
void require_existing(const QString& name) {
    if (!valid_existing_name(name))
        throw UsersError(UsersError::Code::unsafe_name, QStringLiteral("unsafe name: ") + name);
}

void require_field(const QString& value) {
    if (!valid_field(value))
        throw UsersError(UsersError::Code::invalid_value, QStringLiteral("invalid value"));
}

}  // namespace

bool is_root_group(const QString& group) {
    return std::any_of(ROOT_GROUPS.begin(), ROOT_GROUPS.end(),
                       [&](const char* g) { return group == QLatin1String(g); });
}

bool User::can_login() const {
    if (shell.isEmpty()) return false;
    // The whole path is compared with the list; whether the shell appears in /etc/shells plays no
    // part.
    return std::none_of(NOLOGIN_SHELLS.begin(), NOLOGIN_SHELLS.end(),
                        [&](const char* s) { return shell == QLatin1String(s); });
}

// groups also holds the primary group, so an account whose gid is that of "wheel" counts even when
// no group line lists it as a member.
bool User::is_sudoer() const {
    return uid == 0 || std::any_of(groups.begin(), groups.end(), is_root_group);
}

QStringList Inventory::group_names() const {
    QStringList names;
    names.reserve(qsizetype(groups.size()));
    for (const Group& g : groups)
        names << g.name;
    std::sort(names.begin(), names.end());  // QString's operator< compares code points
    return names;
}

// The pointer leads into the users vector, so it lasts only as long as this Inventory and its
// vector stay unchanged. With duplicate names the first in passwd order wins; null means no such
// account.
const User* Inventory::find_user(const QString& name) const {
    for (const User& u : users) {
        if (u.name == name) return &u;
    }
    return nullptr;
}

// "web-1" and "host$" pass; "1web", "Web" and "-web" do not, because the first character must be a
// lowercase letter or "_". The pattern is built once, on the first call.
bool valid_name(const QString& name) {
    // Anchored at the very end: "$" alone would also match before a final newline.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z_][a-z0-9_.-]*\\$?")));
    return !name.isEmpty() && name.size() <= MAX_NAME_LENGTH && pattern.match(name).hasMatch();
}

bool valid_existing_name(const QString& name) {
    // Quoting does not help against a leading "-": the shell strips the quotes and the tool still
    // sees an option.
    if (name.isEmpty() || name.size() > MAX_EXISTING_NAME_LENGTH || name.startsWith('-'))
        return false;
    // ":" splits chpasswd's line and the passwd fields, "," usermod's group list.
    return std::none_of(name.begin(), name.end(),
                        [](QChar c) { return is_control(c) || c == ':' || c == ','; });
}

// An empty value passes, and create_user_command counts on that: an empty shell or full name just
// leaves its option out. A comma is allowed here, unlike in an account name.
bool valid_field(const QString& value) {
    return std::none_of(value.begin(), value.end(),
                        [](QChar c) { return is_control(c) || c == ':'; });
}

// parse_inventory looks the sections up by these same marker names, so a marker changed here must
// change there too. The order of the parts does not matter to it.
QString build_inventory_script() {
    const QString parts[] = {
        marker_part("PASSWD", QStringLiteral("getent passwd")),
        marker_part("GROUP", QStringLiteral("getent group")),
        marker_part("WHO", QStringLiteral("(who 2>/dev/null || w -h 2>/dev/null)")),
        marker_part(
            "UIDMIN",
            QStringLiteral("grep -E '^[[:space:]]*UID_MIN' /etc/login.defs 2>/dev/null | head -1")),
        marker_part("TOOLS",
                    QStringLiteral("for c in useradd adduser userdel deluser usermod chpasswd "
                                   "passwd gpasswd; do   command -v $c >/dev/null 2>&1 && echo "
                                   "$c; done")),
        marker_part("SHELLS", QStringLiteral("grep -E '^/' /etc/shells 2>/dev/null")),
        marker_part("SUDO", QStringLiteral("sudo -n true >/dev/null 2>&1; echo $?")),
    };
    QStringList joined;
    for (const QString& p : parts)
        joined << p;
    // Joined with ";" and not "&&": a part that fails, such as grep finding no UID_MIN, must not
    // keep the later ones from running.
    return joined.join(';');
}

QString build_inventory_command() {
    return admin::script_command(build_inventory_script());
}

Inventory parse_inventory(const QString& reply) {
    // A section that is absent reads as an empty list below, so its fields keep their defaults and
    // the rest is still parsed.
    const auto s = split_marked(reply);
    Inventory inv;
    // Read before the accounts, because each User gets its own copy for is_system to compare with.
    inv.uid_min = read_uid_min(s.value(QStringLiteral("UIDMIN")));

    const QStringList group_lines = s.value(QStringLiteral("GROUP"));
    inv.groups.reserve(size_t(group_lines.size()));
    // The last group listed for a gid is the one that counts.
    QHash<qint64, qsizetype> by_gid;
    for (const QString& line : group_lines) {
        const QStringList f = line.split(':');
        // A group line has four fields, as in "wheel:x:10:ann,bob". A shorter one, or one whose
        // gid is no number, is skipped without failing the whole probe.
        if (f.size() < 4) continue;
        const auto gid = parse_int(f[2]);
        if (!gid) continue;
        Group g;
        g.name = f[0];
        g.gid = *gid;
        for (const QString& m : f[3].split(',', Qt::SkipEmptyParts)) {
            if (!m.isEmpty()) g.members << m;
        }
        // Taken before push_back, so size() is the slot this group is about to fill. Inserting a
        // gid again replaces the earlier index.
        by_gid.insert(g.gid, qsizetype(inv.groups.size()));
        inv.groups.push_back(std::move(g));
    }
    // Secondary groups per account, in the order of the group listing, each
    // once; the set keeps this linear in the number of groups.
    struct Secondary {
        QStringList names;
        QSet<QString> seen;
    };
    QHash<QString, Secondary> secondary;
    for (const Group& g : inv.groups) {
        for (const QString& m : g.members) {
            Secondary& entry = secondary[m];
            // A repeat comes from a member listed twice on one line or from two lines with the
            // same group name.
            if (entry.seen.contains(g.name)) continue;
            entry.seen.insert(g.name);
            entry.names << g.name;
        }
    }

    const QStringList passwd_lines = s.value(QStringLiteral("PASSWD"));
    inv.users.reserve(size_t(passwd_lines.size()));
    for (const QString& line : passwd_lines) {
        const QStringList f = line.split(':');
        // "deploy:x:1001:10::/home/deploy:/bin/sh" splits into exactly seven fields, because split
        // keeps the empty full name. Dropping empty parts here would shift the home and shell and
        // lose such accounts.
        if (f.size() < 7) continue;
        const auto uid = parse_int(f[2]);
        const auto gid = parse_int(f[3]);
        if (!uid || !gid) continue;
        User u;
        u.name = f[0];
        u.uid = *uid;
        u.gid = *gid;
        u.gecos = f[4];
        u.home = f[5];
        u.shell = f[6];
        u.uid_min = inv.uid_min;
        const auto primary = by_gid.constFind(u.gid);
        if (primary != by_gid.constEnd()) {
            u.primary_group = inv.groups[size_t(*primary)].name;
            u.groups << u.primary_group;
        } else {
            // Only the display name falls back to the number. It is not added to groups, so an
            // unnamed gid has no say in is_sudoer.
            u.primary_group = QString::number(u.gid);
        }
        const auto others = secondary.constFind(u.name);
        if (others != secondary.constEnd()) {
            // With primary group "wheel" and secondaries "wheel" and "docker", groups ends as
            // "wheel", "docker". Without a named primary, primary_group holds digits, and a real
            // group that happens to be named with those digits must not be dropped as a duplicate.
            const bool has_primary = primary != by_gid.constEnd();
            for (const QString& g : others->names) {
                if (!has_primary || g != u.primary_group) u.groups << g;
            }
        }
        inv.users.push_back(std::move(u));
    }

    inv.logged_in = s.value(QStringLiteral("WHO")).join('\n').trimmed();

    QSet<QString> tools;
    for (const QString& line : s.value(QStringLiteral("TOOLS"))) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) tools.insert(t);
    }
    // Whole names are looked up, so the builders later see a tool only if the probe's loop echoed
    // exactly that name.
    inv.has_useradd = tools.contains(QStringLiteral("useradd"));
    inv.has_adduser = tools.contains(QStringLiteral("adduser"));
    inv.has_userdel = tools.contains(QStringLiteral("userdel"));
    inv.has_usermod = tools.contains(QStringLiteral("usermod"));
    inv.has_chpasswd = tools.contains(QStringLiteral("chpasswd"));
    inv.has_gpasswd = tools.contains(QStringLiteral("gpasswd"));

    for (const QString& line : s.value(QStringLiteral("SHELLS"))) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) inv.shells << t;
    }
    // With -n sudo fails where it would otherwise prompt, so the echoed status 0 means that it ran
    // without asking for a password.
    inv.sudo_passwordless = section_status(s.value(QStringLiteral("SUDO"))) == 0;
    return inv;
}

Inventory read_inventory_reply(const ExecResult& r) {
    const QString reply = admin::reply_text(r);
    // Judged by the text and not by r.status, since single parts of the script are allowed to
    // fail. The server's own error text is preferred as the message.
    if (reply.trimmed().isEmpty()) {
        const QString err = r.err.trimmed();
        throw UsersError(err.isEmpty() ? QStringLiteral("getent returned nothing") : err);
    }
    return parse_inventory(reply);
}

Inventory load_inventory(SSHSession& session) {
    return read_inventory_reply(session.exec_command(build_inventory_command(), PROBE_TIMEOUT));
}

bool read_lock_states(Inventory& inventory, const QString& output) {
    QHash<QString, QString> states;
    for (const QString& line : output.split('\n')) {
        const QStringList f = line.simplified().split(' ', Qt::SkipEmptyParts);
        // The first word is the account and the second its state; the rest of the line is not
        // used. If a name comes twice, the later line wins.
        if (f.size() >= 2) states.insert(f[0], f[1]);
    }
    if (states.isEmpty()) return false;
    // Set only once a line was read, so it tells "states were read" from "nothing could be read".
    inventory.shadow_read = true;
    for (User& u : inventory.users) {
        const auto it = states.constFind(u.name);
        // An account without a line keeps locked unset, which means unknown and not unlocked.
        if (it == states.constEnd()) continue;
        // Implementations of passwd write a locked password as "L" or "LK"; other states, such as
        // "P" or "NP", give false.
        u.locked = *it == QLatin1String("L") || *it == QLatin1String("LK");
    }
    return true;
}

// The inventory is taken by value and handed back, so when sudo cannot be used or the command
// fails, the caller gets the same accounts with their lock states still unset.
Inventory load_lock_states(SSHSession& session, Inventory inventory) {
    if (!sudo_possible(session, inventory.sudo_passwordless)) return inventory;
    const ExecResult r =
        admin::run_script(session, QStringLiteral("passwd -S -a"), LOCK_STATES_TIMEOUT, true);
    if (r.status != 0 || r.out.trimmed().isEmpty()) return inventory;
    read_lock_states(inventory, r.out);
    return inventory;
}

QString sudo_group_for(const Inventory& inventory) {
    // The outer loop runs over ROOT_GROUPS, so that list's order decides and not the server's:
    // with both "wheel" and "sudo" present the answer is "sudo". Empty when none exists.
    for (const char* name : ROOT_GROUPS) {
        for (const Group& g : inventory.groups) {
            if (g.name == QLatin1String(name)) return g.name;
        }
    }
    return {};
}

QString create_user_command(const Inventory& inventory, const NewUser& account) {
    QStringList words;
    if (inventory.has_useradd) {
        words << QStringLiteral("useradd")
              << QString::fromLatin1(account.create_home ? "-m" : "-M");
        if (!account.shell.isEmpty()) words << QStringLiteral("-s") << quote(account.shell);
        if (!account.gecos.isEmpty()) words << QStringLiteral("-c") << quote(account.gecos);
    } else if (inventory.has_adduser) {
        // This is the BusyBox form: -D creates the account without asking for a password, a home
        // is made unless -H is given, and the full name goes under -g, not -c.
        words << QStringLiteral("adduser") << QStringLiteral("-D");
        if (!account.create_home) words << QStringLiteral("-H");
        if (!account.shell.isEmpty()) words << QStringLiteral("-s") << quote(account.shell);
        if (!account.gecos.isEmpty()) words << QStringLiteral("-g") << quote(account.gecos);
    } else {
        throw UsersError(UsersError::Code::no_tool,
                         QStringLiteral("no useradd/adduser on this server"));
    }
    // The checks come after the words are gathered but before anything is returned, so no
    // unchecked value leaves in a command. On a server with neither tool, no_tool is thrown first,
    // whatever the name.
    require_name(account.name);
    require_field(account.shell);
    require_field(account.gecos);
    words << quote(account.name);
    return words.join(' ');
}

// These lines belong after the one from create_user_command, as the account must exist before it
// can join a group. The password is not handled here.
QStringList create_user_followups(const Inventory& inventory, const NewUser& account) {
    const QString group = sudo_group_for(inventory);
    if (!account.sudo || group.isEmpty()) return {};
    return {add_to_group_command(inventory, account.name, group)};
}

QString add_to_group_command(const Inventory& inventory, const QString& account,
                             const QString& group) {
    require_existing(account);
    require_existing(group);
    // -a adds to the secondary groups; -G alone would replace them all. The argument order differs
    // between the tools: usermod takes the group first, addgroup the account.
    if (inventory.has_usermod)
        return QStringLiteral("usermod -aG ") + quote(group) + ' ' + quote(account);
    return QStringLiteral("addgroup ") + quote(account) + ' ' + quote(group);
}

QString remove_from_group_command(const Inventory& inventory, const QString& account,
                                  const QString& group) {
    require_existing(account);
    require_existing(group);
    if (inventory.has_gpasswd)
        return QStringLiteral("gpasswd -d ") + quote(account) + ' ' + quote(group);
    // With a group deluser ends a membership, without one it deletes the account, so the check
    // above that refuses an empty group matters here.
    return QStringLiteral("deluser ") + quote(account) + ' ' + quote(group);
}

QString delete_user_command(const Inventory& inventory, const QString& account, bool remove_home) {
    require_existing(account);
    if (inventory.has_userdel)
        return QStringLiteral("userdel") + (remove_home ? QStringLiteral(" -r") : QString()) + ' ' +
               quote(account);
    return QStringLiteral("deluser") +
           (remove_home ? QStringLiteral(" --remove-home") : QString()) + ' ' + quote(account);
}

// usermod -L puts a "!" before the stored password hash and -U takes it away, so the old password
// works again after unlocking.
QString lock_command(const QString& account, bool lock) {
    require_existing(account);
    return QStringLiteral("usermod ") + QString::fromLatin1(lock ? "-L" : "-U") + ' ' +
           quote(account);
}

ApplyResult apply(SSHSession& session, const QStringList& lines, double timeout) {
    ApplyResult result;
    QStringList collected;
    for (const QString& line : lines) {
        const ExecResult r = admin::run_script(session, line, timeout, true);
        QStringList parts;
        for (const QString& part : {r.out.trimmed(), r.err.trimmed()}) {
            if (!part.isEmpty()) parts << part;
        }
        const QString text = parts.join('\n');
        if (!text.isEmpty()) collected << text;
        // If the second of three lines fails with status 9, status is 9, output holds the text of
        // the first two and the third never runs. What the first line changed stays changed.
        if (r.status != 0) {
            result.status = r.status;
            result.error = text.isEmpty() ? line + QStringLiteral(" failed") : text;
            break;
        }
    }
    result.output = collected.join('\n');
    return result;
}

ExecResult set_password(SSHSession& session, const QString& account, const QString& password) {
    // chpasswd reads one "name:password" per line, so a newline would start a second entry. A ":"
    // in the password does no harm, as the split is at the first one and the name cannot contain
    // any.
    if (password.contains('\n') || password.contains(QChar(0)) || !valid_existing_name(account))
        throw UsersError(UsersError::Code::invalid_password,
                         QStringLiteral("invalid password or user name"));
    try {
        // A refusal by chpasswd is not thrown: it comes back as a non-zero status, which the
        // caller has to check.
        return session.exec_sudo(admin::script_command(QStringLiteral("chpasswd")),
                                 PASSWORD_TIMEOUT, account + ':' + password + '\n');
    } catch (const UsersError&) {
        // UsersError is a std::exception too; without this handler the next one would wrap it
        // again and its code would become Code::server.
        throw;
    } catch (const std::exception& e) {
        throw UsersError(QString::fromUtf8(e.what()));
    }
}

bool is_current_user(const SSHSession& session, const QString& account) {
    return !account.isEmpty() && account == QString::fromStdString(session.params().username);
}

// is_system is false for uid 0, so root needs the test of its own.
bool is_protected(const User& user) {
    return user.uid == 0 || user.is_system();
}

}  // namespace tv::users
