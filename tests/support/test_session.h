#pragma once

#include <memory>
#include <string>

#include "core/ssh/ssh_session.h"

namespace tv::test {

// A session with the test sshd as one of its users: by the Ed25519 key, or by
// password when `password_var` names the variable that holds it.
std::shared_ptr<SSHSession> session_for(const char* user_var, const char* port_var = "TV_SSH_PORT",
                                        const char* password_var = nullptr);

// The same by key, through another port in front of the test sshd (a proxy).
std::shared_ptr<SSHSession> session_at(int port, const char* user_var);

// The same to another address (the firewall tests' namespace), with its own
// connect time-out.
std::shared_ptr<SSHSession> session_on(const std::string& host, int port, const char* user_var,
                                       const char* password_var = nullptr, double timeout = 8.0);

}  // namespace tv::test
