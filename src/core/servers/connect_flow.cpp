#include "core/servers/connect_flow.h"

#include <QDeadlineTimer>

#include "core/servers/connect_worker.h"

namespace tv {

ConnectParams params_for(const Connection& connection, const ConnectSecrets& secrets) {
    ConnectParams p;
    p.host = connection.host.toStdString();
    p.port = connection.port;
    p.username = connection.username.toStdString();
    if (connection.auth_method == "key") {
        p.key_path = connection.key_path.toStdString();
    } else {
        p.password = secrets.password.toStdString();
    }
    p.key_passphrase = secrets.passphrase.toStdString();
    p.sudo_password = secrets.sudo_password.toStdString();
    return p;
}

ConnectFlow::ConnectFlow(const ConnectionStore& store, QObject* parent)
    : QObject(parent), store_(store) {}

ConnectFlow::~ConnectFlow() {
    // Whoever listened may be half torn down by now.
    blockSignals(true);
    finish();
}

bool ConnectFlow::start(const Connection& connection) {
    if (finished_ || current_.contains(connection.id)) return false;
    const auto ask = [this, &connection](Secret kind) -> std::optional<QString> {
        if (!asker_) return std::nullopt;
        return asker_(kind, connection);
    };

    ConnectSecrets secrets;
    secrets.password = store_.decrypt_secret(connection.password_enc);
    secrets.passphrase = store_.decrypt_secret(connection.key_passphrase_enc);
    // Nothing stored: ask rather than try an empty secret.
    if (connection.auth_method == "key") {
        if (secrets.passphrase.isEmpty() && key_file_encrypted(connection.key_path.toStdString())) {
            auto typed = ask(Secret::passphrase);
            if (!typed) return false;
            secrets.passphrase = *typed;
        }
    } else if (secrets.password.isEmpty()) {
        auto typed = ask(Secret::password);
        if (!typed) return false;
        secrets.password = *typed;
    }
    // A cancelled sudo question still connects, without a sudo password.
    if (connection.ask_sudo_password)
        secrets.sudo_password = ask(Secret::sudo_password).value_or(QString());
    // The asker ran an event loop: the end or a second start may have come meanwhile.
    if (finished_ || current_.contains(connection.id)) return false;
    start_with(connection, secrets);
    return true;
}

void ConnectFlow::start_with(const Connection& connection, const ConnectSecrets& secrets) {
    retry(connection.id, params_for(connection, secrets));
}

void ConnectFlow::retry(const QString& connection_id, const ConnectParams& params) {
    if (finished_) return;
    auto* worker = new ConnectWorker(params);
    connect(worker, &ConnectWorker::succeeded, this,
            [this, connection_id, worker](std::shared_ptr<SSHSession> session) {
                if (!take(connection_id, worker)) {
                    if (session) session->close();
                    return;
                }
                emit connected(connection_id, std::move(session));
            });
    connect(worker, &ConnectWorker::failed, this,
            [this, connection_id, worker](const QString& message) {
                if (take(connection_id, worker)) emit failed(connection_id, message);
            });
    connect(worker, &ConnectWorker::host_key_unknown, this,
            [this, connection_id, worker, params](const host_keys::HostKeyInfo& info) {
                if (take(connection_id, worker))
                    emit host_key_question(connection_id, params, info, std::nullopt);
            });
    connect(worker, &ConnectWorker::host_key_changed, this,
            [this, connection_id, worker, params](const host_keys::HostKeyInfo& got,
                                                  const host_keys::HostKeyInfo& expected) {
                if (take(connection_id, worker))
                    emit host_key_question(connection_id, params, got, expected);
            });
    // The worker stays referenced until its thread has finished.
    connect(worker, &QThread::finished, this, [this, worker] {
        // Already waited for and deleted by finish().
        if (!running_.remove(worker)) return;
        worker->deleteLater();
    });
    running_.insert(worker);
    // A second attempt for the same server replaces the first, whose answer is dropped.
    const bool was_busy = busy();
    current_.insert(connection_id, worker);
    if (!was_busy) emit busy_changed(true);
    worker->start();
}

void ConnectFlow::accept_host_key(const QString& connection_id, const ConnectParams& params,
                                  const host_keys::HostKeyInfo& key) {
    host_keys::trust(key.host, key.port, key.key_type, key.base64);
    // The same secrets again: nothing is asked a second time.
    retry(connection_id, params);
}

bool ConnectFlow::take(const QString& connection_id, ConnectWorker* worker) {
    if (finished_ || current_.value(connection_id) != worker) return false;
    current_.remove(connection_id);
    if (!busy()) emit busy_changed(false);
    return true;
}

void ConnectFlow::detach(ConnectWorker* worker) {
    // Whatever session it still makes is closed on its own thread; nobody
    // hears from it any more.
    connect(
        worker, &ConnectWorker::succeeded, worker,
        [](std::shared_ptr<SSHSession> session) {
            if (!session) return;
            try {
                session->close();
            } catch (...) {
            }
        },
        Qt::DirectConnection);
    disconnect(worker, nullptr, this, nullptr);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
}

void ConnectFlow::finish() {
    if (finished_) return;
    finished_ = true;
    const bool was_busy = busy();
    current_.clear();
    if (was_busy) emit busy_changed(false);
    const QDeadlineTimer deadline(END_WAIT_MS);
    for (ConnectWorker* worker : QSet<ConnectWorker*>(running_)) {
        if (worker->wait(deadline)) {
            delete worker;
        } else {
            detach(worker);
        }
    }
    running_.clear();
}

}  // namespace tv
