#pragma once

// Trees made by root right under a test user's home, with real modes, links
// and special files, and SFTP servers started over an exec channel.

#include <QString>
#include <memory>
#include <string>

#include "core/ssh/ssh_session.h"

namespace tv::test {

class ServerTree {
  public:
    ServerTree();  // a fresh folder under the home of TV_USER_NOPASSWD
    ~ServerTree();
    ServerTree(const ServerTree&) = delete;
    ServerTree& operator=(const ServerTree&) = delete;

    std::shared_ptr<SSHSession> session;
    std::string user;
    std::string dir;  // absolute, on this machine and on the server alike

    // Runs a script as root inside `dir`, then gives everything to the user.
    void root_sh(const std::string& script) const;
    std::string path(const std::string& name) const { return dir + "/" + name; }
};

// A client over an exec channel running `command`: OpenSSH's sftp-server under
// a file size limit, or the hostile server of this folder.
std::unique_ptr<sftp::SftpClient> exec_sftp(SSHSession& session, const std::string& command);
std::string fault_server_command();  // writes past 64 KiB fail
// READDIR sends names such as "../x"; other modes: see hostile_sftp.py.
std::string hostile_server_command(const std::string& mode = "names");

// A mount made by root for one test (a small tmpfs, a bind mount), lazily
// unmounted at the end whatever the test did.
class Mount {
  public:
    Mount(const std::string& options, const std::string& source, const std::string& at);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

  private:
    std::string at_;
};

// Names of every file and folder below `root`, relative, sorted.
std::string scan(const QString& root);

}  // namespace tv::test
