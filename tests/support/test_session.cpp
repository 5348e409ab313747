/*
 * Opens SSH sessions for tests with the user names, passwords and key folder found in environment
 * variables. The three public functions differ only in how they choose address, port and time-out;
 * connect_session() does the work for all of them.
 */
#include "support/test_session.h"

#include "support/test_env.h"

namespace tv::test {

namespace {
// Fills two records with the same values: `o` makes the connection, while `p` goes to the session
// beside the connected client. Keep them in step when adding a setting.
std::shared_ptr<SSHSession> connect_session(int port, const char* user_var,
                                            const char* password_var,
                                            const std::string& host = "127.0.0.1",
                                            double timeout = 8.0) {
    ConnectParams p;
    p.host = host;
    p.timeout = timeout;
    p.port = port;
    p.username = server_env(user_var);
    ssh::ConnectOptions o;
    o.host = p.host;
    o.port = p.port;
    o.username = p.username;
    o.connect_timeout = o.banner_timeout = o.auth_timeout = timeout;
    // A null `password_var` selects the key file.
    if (password_var) {
        p.password = server_env(password_var);
        o.password = p.password;
    } else {
        p.key_path = server_env("TV_SSH_KEYS") + "/id_ed25519";
        o.key_path = p.key_path;
    }
    o.missing_key_policy = [](const std::string&, const ssh::PublicKey&) {};
    return std::make_shared<SSHSession>(ssh::Client::connect(o), p);
}
}  // namespace

std::shared_ptr<SSHSession> session_for(const char* user_var, const char* port_var,
                                        const char* password_var) {
    // The variable must hold a decimal number, as std::stoi throws on anything it cannot convert,
    // an empty string included.
    return connect_session(std::stoi(server_env(port_var)), user_var, password_var);
}

std::shared_ptr<SSHSession> session_at(int port, const char* user_var) {
    return connect_session(port, user_var, nullptr);
}

std::shared_ptr<SSHSession> session_on(const std::string& host, int port, const char* user_var,
                                       const char* password_var, double timeout) {
    return connect_session(port, user_var, password_var, host, timeout);
}

}  // namespace tv::test
