#include "core/servers/connect_worker.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tv {

namespace {

constexpr int TCP_TEST_MS = 5000;

// A passphrase is never asked for on a terminal.
int refuse_prompt(const char*, char*, size_t, int, int, void*) {
    return -1;
}

bool same_family(enum ssh_keytypes_e got, ssh::KeyType wanted) {
    switch (wanted) {
        case ssh::KeyType::ed25519:
            return got == SSH_KEYTYPE_ED25519;
        case ssh::KeyType::rsa:
            return got == SSH_KEYTYPE_RSA;
        case ssh::KeyType::ecdsa:
            return got == SSH_KEYTYPE_ECDSA_P256 || got == SSH_KEYTYPE_ECDSA_P384 ||
                   got == SSH_KEYTYPE_ECDSA_P521 || got == SSH_KEYTYPE_ECDSA;
        case ssh::KeyType::dsa:
            return got == SSH_KEYTYPE_DSS;
    }
    return false;
}

enum class Reach { open, refused, timed_out, other };

// A plain TCP connect to every address of the host in turn, within one 5 s budget.
Reach tcp_test(const addrinfo* addresses) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TCP_TEST_MS);
    Reach last = Reach::other;
    for (const addrinfo* a = addresses; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{fd, POLLOUT, 0};
                const int rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
                if (rc == 0) {
                    err = ETIMEDOUT;
                } else if (rc < 0) {
                    err = errno;
                } else {
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        ::close(fd);
        if (err == 0) return Reach::open;
        last = err == ECONNREFUSED ? Reach::refused
               : err == ETIMEDOUT  ? Reach::timed_out
                                   : Reach::other;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return last;
}

QString fill(const char* text, const ConnectParams& p, const std::exception* error = nullptr) {
    QString out = QString::fromUtf8(text);
    out.replace("{host}", QString::fromStdString(p.host));
    out.replace("{port}", QString::number(p.port));
    if (error) out.replace("{exc}", QString::fromUtf8(error->what()));
    return out;
}

}  // namespace

std::vector<ssh::KeyType> _key_classes() {
    std::vector<ssh::KeyType> types = {ssh::KeyType::ed25519, ssh::KeyType::rsa,
                                       ssh::KeyType::ecdsa};
#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
    types.push_back(ssh::KeyType::dsa);  // gone from libssh since 0.11
#endif
    return types;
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
    if (::access(path.c_str(), R_OK) != 0) {
        throw ssh::KeyFileError(ssh::KeyFileError::Reason::unreadable,
                                "cannot read key file " + path + ": " + std::strerror(errno));
    }
    // libssh reads every type it knows in one pass; a file it cannot read
    // fails the same way for each type, so that is the last type's error too.
    ssh_key key = nullptr;
    const char* pass = passphrase.empty() ? nullptr : passphrase.c_str();
    if (ssh_pki_import_privkey_file(path.c_str(), pass, refuse_prompt, nullptr, &key) != SSH_OK) {
        throw ssh::KeyFileError(ssh::KeyFileError::Reason::not_readable_as_key,
                                "cannot load private key " + path +
                                    " (not a private key, or a wrong or missing passphrase)");
    }
    const enum ssh_keytypes_e got = ssh_key_type(key);
    ssh_key_free(key);
    for (const ssh::KeyType t : types) {
        if (same_family(got, t)) return t;
    }
    throw ssh::KeyFileError(ssh::KeyFileError::Reason::wrong_type,
                            "private key " + path + " is of an unsupported type");
}

QString diagnose_failure(const ConnectParams& params, const std::exception& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(params.port);
    const int gai = ::getaddrinfo(params.host.c_str(), service.c_str(), &hints, &addresses);
    if (gai == EAI_NONAME || gai == EAI_AGAIN || gai == EAI_FAIL
#ifdef EAI_NODATA
        || gai == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
        || gai == EAI_ADDRFAMILY
#endif
    ) {
        return fill(
            "Не удалось определить адрес хоста «{host}».\nПроверьте правильность "
            "имени/IP сервера или настройки DNS.",
            params);
    }
    const Reach reach = gai == 0 ? tcp_test(addresses) : Reach::other;
    if (addresses) ::freeaddrinfo(addresses);
    switch (reach) {
        case Reach::refused:
            return fill(
                "Сервер «{host}» доступен, но порт {port} закрыт (соединение "
                "отклонено).\nSSH-служба на сервере не запущена, либо указан неверный "
                "порт.",
                params);
        case Reach::timed_out:
            return fill(
                "Сервер «{host}» не отвечает на порту {port} (тайм-аут).\nСкорее всего "
                "порт заблокирован файрволом (на сервере или у провайдера), либо сервер "
                "выключен.",
                params);
        case Reach::other:
            return fill(
                "Нет маршрута до сервера «{host}».\nПроверьте, что сервер включён и "
                "подключён к сети, а также правильность IP-адреса.",
                params);
        case Reach::open:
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
