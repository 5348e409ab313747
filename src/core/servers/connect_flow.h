#pragma once

// Turns saved servers into live sessions: the secrets in hand, one worker per
// server, the stop at an unknown or changed host key and the retry after the
// user's decision. Runs on the interface thread; it asks and reports, the
// screen shows.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

// Also declares the metatypes of the signals' session and key.
#include "core/servers/connect_worker.h"
#include "core/servers/connection_store.h"
#include "core/ssh/host_keys.h"
#include "core/ssh/ssh_session.h"

namespace tv {

// The secrets of one connect, as typed or decrypted.
struct ConnectSecrets {
    QString password;
    QString passphrase;
    QString sudo_password;
};

// The parameters of a connect to `connection` with `secrets`: the password only
// for password authentication, the key path only for key authentication.
ConnectParams params_for(const Connection& connection, const ConnectSecrets& secrets);

class ConnectFlow : public QObject {
    Q_OBJECT
  public:
    // How long the end waits for connects still running.
    static constexpr int END_WAIT_MS = 3000;

    enum class Secret { password, passphrase, sudo_password };
    // The secret typed, or nothing when the user cancelled.
    using SecretAsker = std::function<std::optional<QString>(Secret, const Connection&)>;

    // The store must outlive the flow.
    explicit ConnectFlow(const ConnectionStore& store, QObject* parent = nullptr);
    // Ends like finish().
    ~ConnectFlow() override;

    void set_secret_asker(SecretAsker asker) { asker_ = std::move(asker); }

    // Decrypts the stored secrets, asks for a missing password or the
    // passphrase of an encrypted key (cancelled: nothing starts), asks for the
    // sudo password when the server wants it (cancelled: none), then starts.
    // False when nothing was started.
    bool start(const Connection& connection);
    // Starts at once with the secrets in hand; nothing is asked.
    void start_with(const Connection& connection, const ConnectSecrets& secrets);
    // A new attempt on the same parameters, such as after a host-key decision.
    void retry(const QString& connection_id, const ConnectParams& params);
    // Trusts the presented key and connects again with the same parameters.
    // Throws std::exception with the file's own words when the key cannot be
    // stored; nothing is retried then.
    void accept_host_key(const QString& connection_id, const ConnectParams& params,
                         const host_keys::HostKeyInfo& key);

    bool connecting(const QString& connection_id) const { return current_.contains(connection_id); }
    bool busy() const { return !current_.isEmpty(); }
    // Workers whose thread has not finished, also those already answered.
    int running_workers() const { return static_cast<int>(running_.size()); }

    // The end: nothing is reported from now on; each worker still running gets
    // one shared wait of END_WAIT_MS and is then left to close what it makes.
    void finish();

  signals:
    void connected(const QString& connection_id, std::shared_ptr<tv::SSHSession> session);
    void failed(const QString& connection_id, const QString& message);
    // The connect stopped before authentication; `expected` is the stored key
    // when the presented one differs from it, nothing for an unknown key.
    void host_key_question(const QString& connection_id, const tv::ConnectParams& params,
                           const tv::host_keys::HostKeyInfo& got,
                           const std::optional<tv::host_keys::HostKeyInfo>& expected);
    void busy_changed(bool busy);

  private:
    bool take(const QString& connection_id, ConnectWorker* worker);
    void detach(ConnectWorker* worker);

    const ConnectionStore& store_;
    SecretAsker asker_;
    QHash<QString, ConnectWorker*> current_;  // the connect in progress per server
    QSet<ConnectWorker*> running_;            // every worker whose thread has not finished
    bool finished_ = false;
};

}  // namespace tv
