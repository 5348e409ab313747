#include "core/servers/connect_worker.h"

#include <QByteArray>
#include <QFile>

#include <stdexcept>

namespace tv {

namespace {

constexpr double TCP_TEST_SECONDS = 5.0;

QString fill(const char* text, const ConnectParams& p, const std::exception* error = nullptr) {
    QString out = QString::fromUtf8(text);
    out.replace("{host}", QString::fromStdString(p.host));
    out.replace("{port}", QString::number(p.port));
    if (error) out.replace("{exc}", QString::fromUtf8(error->what()));
    return out;
}

}  // namespace

std::vector<ssh::KeyType> _key_classes() {
    return ssh::supported_key_types();
}

bool key_file_encrypted(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.read(1 << 20);
    // PEM: a Proc-Type header, or PKCS#8 in its encrypted form.
    if (text.contains("Proc-Type: 4,ENCRYPTED") ||
        text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----")) {
        return true;
    }
    const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    const QByteArray end = "-----END OPENSSH PRIVATE KEY-----";
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(end);
    if (from < 0 || to < from) return false;
    QByteArray body = text.mid(from + begin.size(), to - from - begin.size());
    body = QByteArray::fromBase64(body.simplified().replace(' ', ""));
    // "openssh-key-v1\0", then the cipher name as a length-prefixed string.
    const QByteArray magic("openssh-key-v1\0", 15);
    if (!body.startsWith(magic) || body.size() < magic.size() + 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(body.constData() + magic.size());
    const quint32 length =
        (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
    if (length > quint32(body.size() - magic.size() - 4)) return false;
    return body.mid(magic.size() + 4, length) != "none";
}

ssh::KeyType _load_private_key(const std::string& path, const std::string& passphrase) {
    const auto types = _key_classes();
    if (types.empty()) {
        throw ssh::KeyFileError(ssh::KeyFileError::Reason::not_readable_as_key,
                                "Не удалось прочитать приватный ключ");
    }
    return ssh::load_private_key(path, passphrase);
}

QString diagnose_failure(const ConnectParams& params, const std::exception& error) {
    const ssh::Reach reach = ssh::probe_tcp(params.host, params.port, TCP_TEST_SECONDS);
    switch (reach) {
        case ssh::Reach::unresolved:
            return fill(
                "Не удалось определить адрес хоста «{host}».\nПроверьте правильность "
                "имени/IP сервера или настройки DNS.",
                params);
        case ssh::Reach::refused:
            return fill(
                "Сервер «{host}» доступен, но порт {port} закрыт (соединение "
                "отклонено).\nSSH-служба на сервере не запущена, либо указан неверный "
                "порт.",
                params);
        case ssh::Reach::timed_out:
            return fill(
                "Сервер «{host}» не отвечает на порту {port} (тайм-аут).\nСкорее всего "
                "порт заблокирован файрволом (на сервере или у провайдера), либо сервер "
                "выключен.",
                params);
        case ssh::Reach::other:
            return fill(
                "Нет маршрута до сервера «{host}».\nПроверьте, что сервер включён и "
                "подключён к сети, а также правильность IP-адреса.",
                params);
        case ssh::Reach::open:
            break;
    }
    if (dynamic_cast<const ssh::AuthenticationError*>(&error)) {
        return fill(
            "Порт {port} открыт, соединение установлено, но авторизация не "
            "удалась.\nПроверьте логин, пароль или приватный ключ (и его парольную "
            "фразу).",
            params);
    }
    // A key file is not a protocol failure: "maybe not an SSH server" would mislead.
    if (dynamic_cast<const ssh::KeyFileError*>(&error)) {
        return fill("Не удалось подключиться: {exc}", params, &error);
    }
    if (dynamic_cast<const ssh::SSHError*>(&error)) {
        return fill(
            "Порт {port} открыт, но по протоколу SSH согласовать соединение не удалось: "
            "{exc}\nВозможно, на этом порту работает не SSH-сервер.",
            params, &error);
    }
    if (dynamic_cast<const ssh::TimeoutError*>(&error)) {
        return fill(
            "Порт {port} открыт, но сервер не завершил рукопожатие SSH вовремя. "
            "Попробуйте ещё раз.",
            params);
    }
    return fill("Не удалось подключиться: {exc}", params, &error);
}

ConnectWorker::ConnectWorker(ConnectParams connect_params, QObject* parent)
    : QThread(parent), params(std::move(connect_params)) {
    qRegisterMetaType<std::shared_ptr<tv::SSHSession>>();
    qRegisterMetaType<tv::host_keys::HostKeyInfo>();
}

void ConnectWorker::run() {
    ssh::ConnectOptions o;
    o.host = params.host;
    o.port = params.port;
    o.username = params.username;
    o.connect_timeout = o.banner_timeout = o.auth_timeout = params.timeout;
    std::unique_ptr<ssh::Client> client;
    try {
        host_keys::apply_to_client(o);
        if (params.auth_method_key()) {
            // Read locally first; the signature is made only after the host-key check.
            o.key_type = _load_private_key(params.key_path, params.key_passphrase);
            o.key_path = params.key_path;
            o.key_passphrase = params.key_passphrase;
        } else {
            o.password = params.password;
        }
        client = ssh::Client::connect(o);
    } catch (const host_keys::UnknownHostKey& e) {
        emit host_key_unknown(host_keys::describe(params.host, params.port, e.key));
        return;
    } catch (const ssh::UnknownHostKeyError& e) {
        emit host_key_unknown(host_keys::describe(params.host, params.port, e.key));
        return;
    } catch (const ssh::BadHostKeyError& e) {
        emit host_key_changed(host_keys::describe(params.host, params.port, e.presented),
                              host_keys::describe(params.host, params.port, e.expected));
        return;
    } catch (const std::exception& e) {
        emit failed(diagnose_failure(params, e));
        return;
    } catch (...) {
        // Every run must end with one signal, whatever was thrown.
        emit failed(diagnose_failure(params, std::runtime_error("unknown error")));
        return;
    }
    std::shared_ptr<SSHSession> session;
    try {
        // A throwing constructor destroys the moved-in client, which closes it.
        session = std::make_shared<SSHSession>(std::move(client), params);
    } catch (const std::exception& e) {
        emit failed(diagnose_failure(params, e));
        return;
    }
    emit succeeded(session);
}

}  // namespace tv
