/*
 * Prepares server trees, mounts and special SFTP servers for the file tests. ServerTree and Mount
 * clean up in their destructors, so a Mount inside a tree must be destroyed before the tree.
 */
#include "files_fixture.h"

#include <QDirIterator>
#include <QStringList>
#include <QUuid>
#include <cstdlib>
#include <stdexcept>

#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {

ServerTree::ServerTree() {
    session = session_for("TV_USER_NOPASSWD");
    user = server_env("TV_USER_NOPASSWD");
    dir = server_env("TV_TEST_DIR") + "/home/" + user + "/files-" +
          QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
    // The script does nothing; the call is made for the folder creation and the change of owner
    // around it.
    root_sh("true");
}

ServerTree::~ServerTree() {
    std::system(("rm -rf '" + dir + "'").c_str());
}

void ServerTree::root_sh(const std::string& script) const {
    // The steps are chained, so a failed script also skips the chown and throws. The chown comes
    // last and covers the whole tree; -h changes links themselves, not their targets. A file meant
    // to belong to root must therefore be changed after this call.
    const std::string cmd = "mkdir -p '" + dir + "' && cd '" + dir + "' && (" + script +
                            ") && chown -R -h " + user + ":" + user + " '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("setup failed: " + script);
}

std::unique_ptr<sftp::SftpClient> exec_sftp(SSHSession& session, const std::string& command) {
    auto channel = session.open_channel(10.0);
    channel->exec(command);
    return std::make_unique<sftp::SftpClient>(std::move(channel), 10.0, false);
}

std::string fault_server_command() {
    // ulimit counts 512-byte blocks, so 128 is 64 KiB. The ignored XFSZ signal stays ignored
    // across exec, so an oversized write returns an error instead of killing the server.
    return "sh -c 'ulimit -f 128; trap \"\" XFSZ; exec /usr/lib/openssh/sftp-server'";
}

std::string hostile_server_command(const std::string& mode) {
    return std::string("/usr/bin/python3 ") + TV_FILES_FIXTURES + "/hostile_sftp.py " + mode;
}

Mount::Mount(const std::string& options, const std::string& source, const std::string& at)
    : at_(at) {
    const std::string cmd = "timeout 20 mount " + options + " '" + source + "' '" + at + "'";
    // When this throws, the destructor does not run, so a failed mount is never unmounted.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mount failed: " + cmd);
}

Mount::~Mount() {
    std::system(("timeout 20 umount -l '" + at_ + "'").c_str());
}

std::string scan(const QString& root) {
    QStringList names;
    // System brings in broken links and special files. Links to folders are listed but not
    // entered.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << it.next().mid(root.size());
    names.sort();
    return names.join("\n").toStdString();
}

}  // namespace tv::test
