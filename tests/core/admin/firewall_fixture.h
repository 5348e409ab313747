#pragma once

// The firewall tests' server: an sshd inside a network namespace of its own
// (scripts/test_firewall.sh), where ufw and iptables change only that
// namespace, and a check that the host's rules and files stayed as they were.

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <memory>

#include "core/admin/admin_script.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {

inline bool have_netns() {
    return std::getenv("TV_FW_HOST") != nullptr;
}

#define TV_NEED_NETNS()               \
    TV_NEED(::tv::test::have_netns(), \
            "no firewall namespace (TV_FW_HOST, scripts/test_firewall.sh)")

inline std::shared_ptr<SSHSession> fw_session(const char* user_var,
                                              const char* password_var = nullptr,
                                              double timeout = 8.0) {
    return session_on(server_env("TV_FW_HOST"), std::stoi(server_env("TV_FW_PORT")), user_var,
                      password_var, timeout);
}

// Runs a script as root inside the namespace.
inline ExecResult in_netns(const QString& script) {
    return admin::run_script(*fw_session("TV_USER_ROOT"), script, 60);
}

// ufw off with no rules, deny incoming, no chains left (ufw takes chains it
// finds for its own and would not hook them up again), and the stand-in's log
// empty. The reset's backups go: a second reset within the same second
// would refuse to overwrite them.
inline void reset_namespace() {
    const ExecResult r = in_netns(
        "ufw --force reset >/dev/null && rm -f /etc/ufw/*.rules.[0-9]* && "
        "ufw default deny incoming >/dev/null && "
        "ufw default allow outgoing >/dev/null && iptables -F && iptables -X && "
        "iptables -P INPUT ACCEPT && iptables -P FORWARD ACCEPT && iptables -P OUTPUT ACCEPT && "
        "ip6tables -F && ip6tables -X && ip6tables -P INPUT ACCEPT && "
        "ip6tables -P FORWARD ACCEPT && ip6tables -P OUTPUT ACCEPT");
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    if (const char* fake = std::getenv("TV_FW_FAKE"))
        write_file(QString::fromUtf8(fake) + "/argv.log", {});
}

// The host's rules and firewall files, read as root through the loopback sshd.
inline QString host_firewall_snapshot() {
    const ExecResult r = admin::run_script(
        *session_for("TV_USER_ROOT"),
        "iptables -S; ip6tables -S; find /etc/ufw /etc/default -type f -print0 | sort -z | "
        "xargs -0 sha256sum",
        30);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    return r.out;
}

// Asserts at the end of a test that the host did not change.
class HostUnchanged {
  public:
    HostUnchanged() : before_(host_firewall_snapshot()) {}
    void check() const { EXPECT_EQ(host_firewall_snapshot(), before_); }

  private:
    QString before_;
};

}  // namespace tv::test
