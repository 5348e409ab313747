#pragma once

// A server's accounts and groups: one probe reads them with who is logged in,
// UID_MIN, the account tools, the login shells and sudo's state; a second
// reads the password lock states through sudo. Changes are single command
// lines run through sudo one after another, and a password goes to chpasswd
// on standard input, never on a command line.

#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/ssh/ssh_session.h"

namespace tv::users {

// Membership in any of them, primary or secondary, makes a sudoer; the first
// that exists on the server is its sudo group.
inline constexpr std::array<const char*, 3> ROOT_GROUPS = {"sudo", "wheel", "admin"};
inline constexpr int DEFAULT_UID_MIN = 1000;
inline constexpr std::array<const char*, 6> NOLOGIN_SHELLS = {
    "/usr/sbin/nologin", "/sbin/nologin", "/bin/false",
    "/usr/bin/false",    "/bin/sync",     "/usr/bin/nologin"};

inline constexpr double PROBE_TIMEOUT = 30.0;
inline constexpr double LOCK_STATES_TIMEOUT = 25.0;
inline constexpr double APPLY_TIMEOUT = 60.0;
inline constexpr double PASSWORD_TIMEOUT = 25.0;
inline constexpr int MAX_NAME_LENGTH = 32;
inline constexpr int MAX_EXISTING_NAME_LENGTH = 256;

bool is_root_group(const QString& group);

struct Group {
    QString name;
    qint64 gid = 0;
    QStringList members;  // secondary members, as the group database lists them
};

struct User {
    QString name;
    QString gecos;
    QString home;
    QString shell;
    qint64 uid = 0;
    qint64 gid = 0;
    QStringList groups;          // primary group first
    QString primary_group;       // the gid in decimal when no group has it
    std::optional<bool> locked;  // nothing: not read
    qint64 uid_min = DEFAULT_UID_MIN;

    bool is_system() const { return uid != 0 && uid < uid_min; }
    bool is_human() const { return !is_system(); }
    bool can_login() const;
    bool is_sudoer() const;
};

struct Inventory {
    std::vector<User> users;    // passwd order
    std::vector<Group> groups;  // group order
    QString logged_in;
    qint64 uid_min = DEFAULT_UID_MIN;
    bool has_useradd = false;
    bool has_adduser = false;
    bool has_userdel = false;
    bool has_usermod = false;
    bool has_chpasswd = false;
    bool has_gpasswd = false;
    QStringList shells;
    bool sudo_passwordless = false;
    bool shadow_read = false;

    QStringList group_names() const;  // sorted by code point
    bool can_manage() const { return has_useradd || has_adduser; }
    const User* find_user(const QString& name) const;
};

class UsersError : public std::runtime_error {
  public:
    enum class Code {
        server,         // the words are the server's, or a fixed English stand-in
        no_tool,        // neither useradd nor adduser
        invalid_name,   // a new account name outside the strict rule
        unsafe_name,    // an existing name that could change a command
        invalid_value,  // a full name or shell with a control character or ":"
        invalid_password,
    };
    UsersError(Code code, const QString& message)
        : std::runtime_error(message.toStdString()), code_(code) {}
    explicit UsersError(const QString& message) : UsersError(Code::server, message) {}

    Code code() const { return code_; }
    QString message() const { return QString::fromStdString(what()); }

  private:
    Code code_;
};

// Default member initializers keep designated and partial initializers free
// of missing-field warnings.
struct NewUser {
    QString name = {};
    QString password = {};  // empty: none is set
    QString shell = {};     // empty: the tool's default
    bool create_home = true;
    bool sudo = false;  // join the server's sudo group
    QString gecos = {};
};

// A new account name: what account tools take as a name and never as an
// option, at most 32 characters.
bool valid_name(const QString& name);
// A name the server already has (such as "Debian-exim"): refused only for
// what could change a command: a leading "-", a control character, ":" or ",".
bool valid_existing_name(const QString& name);
// A full name or shell: no control character (NUL included) and no ":".
bool valid_field(const QString& value);

QString build_inventory_script();  // without the PATH prefix
QString build_inventory_command();
// Reads the probe's reply; an empty or blank reply is the caller's error.
Inventory parse_inventory(const QString& reply);
// The probe's result read as load_inventory reads it: standard output, else
// standard error; throws UsersError when both are blank.
Inventory read_inventory_reply(const ExecResult& result);
// Throws UsersError for an empty reply; what the session throws otherwise.
Inventory load_inventory(SSHSession& session);

// Fills the states from "passwd -S -a" output; false when no line was read.
bool read_lock_states(Inventory& inventory, const QString& output);
// "passwd -S -a" through sudo, only when sudo can work; never fails.
Inventory load_lock_states(SSHSession& session, Inventory inventory);

QString sudo_group_for(const Inventory& inventory);

// The builders throw UsersError: a new name must be valid_name, the names of
// existing accounts and groups valid_existing_name, the other values valid_field.
QString create_user_command(const Inventory& inventory, const NewUser& account);
QStringList create_user_followups(const Inventory& inventory, const NewUser& account);
QString add_to_group_command(const Inventory& inventory, const QString& account,
                             const QString& group);
QString remove_from_group_command(const Inventory& inventory, const QString& account,
                                  const QString& group);
QString delete_user_command(const Inventory& inventory, const QString& account,
                            bool remove_home = false);
QString lock_command(const QString& account, bool lock);

struct ApplyResult {
    int status = 0;
    QString output;  // every command's own text, joined
    QString error;   // the failing command's text, or its line and " failed"
};

// Runs the lines through sudo in order and stops at the first failure; what
// the session throws reaches the caller.
ApplyResult apply(SSHSession& session, const QStringList& lines, double timeout = APPLY_TIMEOUT);

// chpasswd through sudo, fed the one account line on standard input once sudo
// lets it run. Throws UsersError for a bad name or password, before anything
// is sent, and for a session failure.
ExecResult set_password(SSHSession& session, const QString& account, const QString& password);

bool is_current_user(const SSHSession& session, const QString& account);
bool is_protected(const User& user);

}  // namespace tv::users
