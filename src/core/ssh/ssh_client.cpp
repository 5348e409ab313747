/*
 * Brings up an SSH connection and opens channels on it: resolve and connect TCP within a time
 * limit, hand the socket to libssh, check the server's key, then log in. Up to the login the
 * session blocks under libssh's own time-outs; afterwards it is non-blocking and belongs to a
 * shared link, whose mutex guards later use of it. Channels are opened by repeating a libssh
 * request until it settles. The same TCP and key-file helpers also serve a reachability probe and
 * a key-type check that need no session. Failures become distinct exception types, so callers can
 * tell a time-out, a refused login and a changed host key apart.
 */
#include "core/ssh/ssh_client.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

#include "core/ssh/link.h"

namespace tv::ssh {

using detail::Clock;
using detail::deadline_after;
using detail::KeyPtr;
using detail::Link;
using detail::to_ms;

// ---- Log ----------------------------------------------------------------------

namespace {
// Guards the filter list, and is held while the filters run.
std::mutex log_mutex;
// A function-local static is built on first use, so a filter can be added even during static
// initialisation elsewhere.
std::vector<std::pair<std::string, LogFilter>>& log_filters() {
    static std::vector<std::pair<std::string, LogFilter>> filters;
    return filters;
}
}  // namespace

// The first filter under a key stays; adding the same key again changes nothing.
void add_log_filter(const std::string& key, LogFilter filter) {
    std::lock_guard lock(log_mutex);
    auto& filters = log_filters();
    for (const auto& f : filters) {
        if (f.first == key) return;
    }
    filters.emplace_back(key, std::move(filter));
}

// A filter returns true to let the message pass, and the first false drops it. Filters run under
// the log mutex, which is not recursive, so a filter must not log a warning or add a filter
// itself.
void log_warning(const std::string& message) {
    {
        std::lock_guard lock(log_mutex);
        for (const auto& f : log_filters()) {
            if (!f.second(message)) return;
        }
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

namespace {

// libssh gives the RFC 4254 reason only inside its error text:
// "Channel opening failure: channel 45 error (2) open failed".
int parse_open_reason(const std::string& text) {
    static const std::regex re(R"(error \((\d+)\))");
    std::smatch m;
    if (std::regex_search(text, m, re)) return std::stoi(m[1].str());
    return 0;
}

// Host-key algorithms for a stored key type, in preference order.
std::vector<std::string> algorithms_for(const std::string& type) {
    if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    return {type};
}

// Puts the algorithms of already stored keys first, so that a server with several host keys
// presents one that can be compared; another type would count as unknown. With only "ssh-rsa"
// stored, the list starts rsa-sha2-512, rsa-sha2-256, ssh-rsa and goes on with ssh-ed25519 and the
// other defaults.
std::string preferred_host_key_algorithms(
    const std::vector<std::pair<std::string, std::string>>& stored) {
    static const std::vector<std::string> defaults = {"ssh-ed25519",
                                                      "ecdsa-sha2-nistp521",
                                                      "ecdsa-sha2-nistp384",
                                                      "ecdsa-sha2-nistp256",
                                                      "rsa-sha2-512",
                                                      "rsa-sha2-256",
                                                      "ssh-rsa",
                                                      "ssh-dss"};
    std::vector<std::string> order;
    auto push = [&](const std::string& a) {
        // A stored type outside the defaults is dropped, and one already listed keeps its earlier
        // place.
        if (std::find(defaults.begin(), defaults.end(), a) == defaults.end()) return;
        if (std::find(order.begin(), order.end(), a) == order.end()) order.push_back(a);
    };
    for (const auto& [type, b64] : stored) {
        for (const auto& a : algorithms_for(type))
            push(a);
    }
    for (const auto& a : defaults)
        push(a);
    std::string out;
    for (const auto& a : order)
        out += (out.empty() ? "" : ",") + a;
    return out;
}

// AES and carry-less multiplication instructions: what makes AES-GCM fast.
bool aes_in_hardware() {
#if defined(__x86_64__) || defined(__i386__)
    // Both are needed: GCM encrypts with AES and authenticates with carry-less multiplication.
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
    const unsigned long caps = ::getauxval(AT_HWCAP);
    return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
    // On other processors the caller leaves libssh's cipher order as it is.
    return false;
#endif
}

// Never lets libssh or OpenSSL ask for a passphrase on the terminal.
int refuse_prompt(const char*, char*, size_t, int, int, void*) {
    return -1;
}

enum ssh_keytypes_e libssh_type(KeyType t) {
    switch (t) {
        case KeyType::ed25519:
            return SSH_KEYTYPE_ED25519;
        case KeyType::rsa:
            return SSH_KEYTYPE_RSA;
        case KeyType::ecdsa:
            return SSH_KEYTYPE_ECDSA_P256;
        case KeyType::dsa:
            return SSH_KEYTYPE_DSS;
    }
    return SSH_KEYTYPE_UNKNOWN;
}

// ECDSA has a libssh type per curve while KeyType has one for all, so a P-384 key must match
// KeyType::ecdsa although libssh_type names only P-256.
bool same_family(enum ssh_keytypes_e got, KeyType wanted) {
    if (wanted == KeyType::ecdsa) {
        return got == SSH_KEYTYPE_ECDSA_P256 || got == SSH_KEYTYPE_ECDSA_P384 ||
               got == SSH_KEYTYPE_ECDSA_P521 || got == SSH_KEYTYPE_ECDSA;
    }
    return got == libssh_type(wanted);
}

// The outcome of trying every address of a host in turn, within one budget.
struct TcpAttempt {
    int fd = -1;         // connected, non-blocking
    int last_errno = 0;  // of the last address that failed other than by time-out
    bool timed_out = false;
    int last_error = 0;  // of the last address tried: an errno, ETIMEDOUT for the budget
};

// The deadline is shared by all addresses, not granted to each: with 10 seconds in all and 7 spent
// on the first address, the second gets 3. On success the caller owns the descriptor; failed ones
// are closed here.
TcpAttempt tcp_try(const addrinfo* addresses, Clock::time_point deadline) {
    TcpAttempt out;
    for (const addrinfo* ai = addresses; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                ai->ai_protocol);
        if (fd < 0) {
            out.last_errno = out.last_error = errno;
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // A non-blocking connect normally reports EINPROGRESS; the result is known only once
            // the socket turns writable.
            if (err == EINPROGRESS) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd p{fd, POLLOUT, 0};
                // Clamped at zero because poll takes a negative time as "wait for ever". Rounding
                // up in ceil keeps a remainder below one millisecond from becoming a wait of none.
                const int rc =
                    ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
                if (rc == 0) {
                    err = ETIMEDOUT;
                    out.timed_out = true;
                } else if (rc < 0) {
                    err = errno;
                } else {
                    socklen_t len = sizeof err;
                    // Writable means only that the attempt has ended. SO_ERROR tells how, and
                    // overwrites EINPROGRESS with 0 on success.
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
                // A time-out is left out of last_errno, so a real error from another address is
                // not hidden by it.
                if (rc != 0 && err != 0) out.last_errno = err;
            } else {
                out.last_errno = err;
            }
        }
        if (err == 0) {
            out.fd = fd;
            out.last_error = 0;
            return out;
        }
        ::close(fd);
        out.last_error = err;
        // Checked after an attempt, so the first address is tried even with no time left.
        if (Clock::now() >= deadline) break;
    }
    return out;
}

using AddrPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// 0 and the addresses, or the lookup's own error code.
int resolve(const std::string& host, int port, AddrPtr& out) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; tcp_try goes through them in the resolver's order.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    // On failure res is not a valid list, so the holder is emptied and nothing gets freed.
    out.reset(gai == 0 ? res : nullptr);
    return gai;
}

// A TCP connection with its own time-out, so that the failure keeps its errno.
int tcp_connect(const std::string& host, int port, double timeout) {
    AddrPtr res(nullptr, ::freeaddrinfo);
    const std::string service = std::to_string(port);
    if (const int gai = resolve(host, port, res); gai != 0) {
        // Only EAI_SYSTEM puts its cause in errno; other lookup failures carry 0.
        throw SocketError(gai == EAI_SYSTEM ? errno : 0,
                          "cannot resolve " + host + ": " + ::gai_strerror(gai));
    }
    const TcpAttempt a = tcp_try(res.get(), Clock::now() + to_ms(timeout).value());
    if (a.fd >= 0) {
        // tcp_try needed a non-blocking socket for its time limit. The flag is taken off again for
        // the blocking handshake and login that follow.
        const int flags = ::fcntl(a.fd, F_GETFL);
        ::fcntl(a.fd, F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(a.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return a.fd;
    }
    // A time-out is reported only if no address failed in another way. If the first refused and
    // the second timed out, last_errno is ECONNREFUSED and the SocketError below is thrown.
    if (a.timed_out && a.last_errno == 0) {
        throw TimeoutError("timed out connecting to " + host + ":" + service);
    }
    throw SocketError(a.last_errno, "cannot connect to " + host + ":" + service + ": " +
                                        std::strerror(a.last_errno));
}

// Reads a key file as libssh reads any of its types; the type is checked by the caller.
KeyPtr read_key_file(const std::string& path, const std::string& passphrase) {
    // Asked first so that a missing or forbidden file gets its own reason and errno text; libssh's
    // failure below does not tell a bad file from a bad passphrase.
    if (::access(path.c_str(), R_OK) != 0) {
        throw KeyFileError(KeyFileError::Reason::unreadable,
                           "cannot read key file " + path + ": " + std::strerror(errno));
    }
    ssh_key raw = nullptr;
    // An empty passphrase is passed as none. For an encrypted key libssh then calls refuse_prompt,
    // and the import fails instead of waiting at a terminal.
    const char* pass = passphrase.empty() ? nullptr : passphrase.c_str();
    if (ssh_pki_import_privkey_file(path.c_str(), pass, refuse_prompt, nullptr, &raw) != SSH_OK) {
        throw KeyFileError(KeyFileError::Reason::not_readable_as_key,
                           "cannot load private key " + path +
                               " (not a private key, or a wrong or missing passphrase)");
    }
    return KeyPtr(raw);
}

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};

}  // namespace

// ---- Key files and reachability -------------------------------------------------

std::vector<KeyType> supported_key_types() {
    std::vector<KeyType> types = {KeyType::ed25519, KeyType::rsa, KeyType::ecdsa};
#if LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0)
    types.push_back(KeyType::dsa);  // gone from libssh since 0.11
#endif
    return types;
}

// Returns only the type; the key itself is freed on return. A file that parses but fits no
// supported type is reported as wrong_type, apart from one that cannot be parsed.
KeyType load_private_key(const std::string& path, const std::string& passphrase) {
    // libssh reads every type it knows in one pass; a file it cannot read
    // fails the same way for each type, so that is the last type's error too.
    const KeyPtr key = read_key_file(path, passphrase);
    const enum ssh_keytypes_e got = ssh_key_type(key.get());
    for (const KeyType t : supported_key_types()) {
        if (same_family(got, t)) return t;
    }
    throw KeyFileError(KeyFileError::Reason::wrong_type,
                       "private key " + path + " is of an unsupported type");
}

Reach probe_tcp(const std::string& host, int port, double timeout) {
    AddrPtr addresses(nullptr, ::freeaddrinfo);
    const int gai = resolve(host, port, addresses);
    // These codes mean that the name gave no address. The last two are not defined on every
    // platform, hence the guards.
    if (gai == EAI_NONAME || gai == EAI_AGAIN || gai == EAI_FAIL
#ifdef EAI_NODATA
        || gai == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
        || gai == EAI_ADDRFAMILY
#endif
    ) {
        return Reach::unresolved;
    }
    if (gai != 0) return Reach::other;
    const TcpAttempt a = tcp_try(addresses.get(), Clock::now() + to_ms(timeout).value());
    if (a.fd >= 0) {
        ::close(a.fd);
        return Reach::open;
    }
    // Judged by the last address tried, unlike tcp_connect: if the first refuses and the second
    // times out, the answer here is timed_out.
    return a.last_error == ECONNREFUSED ? Reach::refused
           : a.last_error == ETIMEDOUT  ? Reach::timed_out
                                        : Reach::other;
}

namespace {
// libssh's own records never reach standard error; the layer writes its own.
void discard_libssh_log(int, const char*, const char*, void*) {}
}  // namespace

// The order is fixed: options before ssh_connect, the host key before the login, and non-blocking
// mode only after it. Until the session is released to the link at the end, the unique_ptr frees
// it on every throw.
std::unique_ptr<Client> Client::connect(const ConnectOptions& o) {
    static std::once_flag log_once;
    // The callback is global to libssh, so it is installed once per process and not per
    // connection.
    std::call_once(log_once, [] { ssh_set_log_callback(discard_libssh_log); });
    const int fd = tcp_connect(o.host, o.port, o.connect_timeout);
    std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree> session(ssh_new());
    // libssh has not been given the socket yet, so it must be closed by hand here.
    if (!session) {
        ::close(fd);
        throw SSHError("cannot create an SSH session");
    }
    ssh_session s = session.get();
    // The name covers host and port, and is used both for the lookup and in the host-key errors.
    const std::string name = host_key_name(o.host, o.port);
    const auto stored = o.host_keys.lookup(name);
    const std::string hostkeys = preferred_host_key_algorithms(stored);
    const int port = o.port;
    const int no = 0;
    const int yes = 1;
    // Rounded to whole seconds and never below 1: 2.5 becomes 3, and 0.2 becomes 1.
    long banner_timeout = std::max<long>(1, static_cast<long>(o.banner_timeout + 0.5));
    // Keeps the user's and the system's SSH configuration files from changing the options set
    // here.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, o.username.c_str());
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &banner_timeout);
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
    if (aes_in_hardware()) {
        // The same ciphers as libssh's default, AES-GCM first: with AES in the
        // processor it costs the server a fraction of ChaCha20-Poly1305, and
        // the server's single process is what bounds a fast transfer.
        const char* ciphers =
            "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,"
            "aes256-ctr,aes192-ctr,aes128-ctr";
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    }
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);  // from here on libssh owns the socket

    if (ssh_connect(s) != SSH_OK) {
        const std::string text = ssh_get_error(s);
        // Without its first letter the word matches both "Timeout" and "timeout".
        if (text.find("imeout") != std::string::npos) throw TimeoutError(text);
        throw SSHError(text);
    }

    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) throw SSHError(ssh_get_error(s));
    KeyPtr server_key(raw);
    PublicKey presented = detail::describe(server_key.get());

    // The host key is checked before any credential leaves this machine.
    const auto same_type = std::find_if(stored.begin(), stored.end(),
                                        [&](const auto& e) { return e.first == presented.type; });
    if (same_type == stored.end()) {
        // Without a policy an unknown key ends the connection. With one, the policy refuses by
        // throwing; if it returns, the login goes on.
        if (!o.missing_key_policy) throw UnknownHostKeyError(name, presented);
        o.missing_key_policy(name, presented);
    } else if (same_type->second != presented.base64) {
        PublicKey expected;
        // A stored entry that cannot be decoded must not hide the mismatch, so its raw type and
        // text go into the error instead.
        try {
            expected = public_key_from_base64(same_type->first, same_type->second);
        } catch (const SSHError&) {
            expected.type = same_type->first;
            expected.base64 = same_type->second;
        }
        throw BadHostKeyError(name, presented, expected);
    }

    // The same libssh option now bounds the login, replacing the banner time-out.
    long auth_timeout = std::max<long>(1, static_cast<long>(o.auth_timeout + 0.5));
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &auth_timeout);
    int rc = SSH_AUTH_ERROR;
    // A key path takes precedence: the password is used only when the path is empty, and there is
    // no fallback from one to the other.
    if (o.key_path.empty()) {
        rc = ssh_userauth_password(s, nullptr, o.password.c_str());
    } else {
        const KeyPtr key = read_key_file(o.key_path, o.key_passphrase);
        // The file must match the type the caller named; any other readable key is rejected before
        // it is offered to the server.
        if (!same_family(ssh_key_type(key.get()), o.key_type)) {
            throw KeyFileError(KeyFileError::Reason::wrong_type,
                               "private key " + o.key_path + " is of another type");
        }
        rc = ssh_userauth_publickey(s, nullptr, key.get());
    }
    if (rc != SSH_AUTH_SUCCESS) {
        const std::string text = ssh_get_error(s);
        if (text.find("imeout") != std::string::npos) throw TimeoutError(text);
        // A connection lost during the login is not a rejected credential, so it is reported as an
        // SSHError. The remaining outcomes, such as a denied or only partly accepted login, become
        // an AuthenticationError.
        if (rc == SSH_AUTH_ERROR && ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
            throw SSHError(text);
        }
        throw AuthenticationError("Authentication failed.");
    }

    // From here on a libssh call may answer "again" instead of waiting; the callers wait through
    // the link, which lets them keep their own deadlines.
    ssh_set_blocking(s, 0);
    auto client = std::unique_ptr<Client>(new Client());
    client->server_key_ = std::move(presented);
    // The link takes over the session. The raw pointer s stays valid after release, so the
    // descriptor can still be read from it.
    client->conn_ = std::make_shared<Link>(session.release(), ssh_get_fd(s));
    return client;
}

// Closes the link even if transports or channels still share it. They keep the link object alive,
// but find it closed.
Client::~Client() {
    if (conn_) conn_->close();
}

// Empty once the link is closed. It may close right after this check, so opening a channel checks
// again under the lock.
std::optional<Transport> Client::transport() const {
    if (!conn_) return std::nullopt;
    {
        std::lock_guard lock(conn_->mu);
        if (conn_->closed) return std::nullopt;
    }
    return Transport(conn_);
}

void Client::close() {
    if (conn_) conn_->close();
}

// ---- Transport ----------------------------------------------------------------

bool Transport::is_active() const {
    std::lock_guard lock(conn_->mu);
    return !conn_->closed && ssh_is_connected(conn_->session);
}

namespace {
// Repeats the given open request on one channel until libssh accepts or refuses it. Until a
// Channel takes it over, the raw channel belongs to this function, so each failure path in the
// loop frees it before throwing.
template <typename Open>
std::unique_ptr<Channel> open_channel(const std::shared_ptr<Link>& conn,
                                      std::optional<double> timeout,
                                      const std::atomic<bool>* cancel, Open&& open) {
    std::unique_lock lk(conn->mu);
    conn->check_open();
    ssh_channel ch = ssh_channel_new(conn->session);
    if (!ch) throw SSHError(conn->error_text());
    // Without a time-out the default applies, so an open never waits without limit.
    const auto deadline = deadline_after(to_ms(timeout.value_or(DEFAULT_TIMEOUT)));
    while (true) {
        const int rc = conn->pumping([&] { return open(ch); });
        if (rc == SSH_OK) break;
        if (rc == SSH_ERROR || conn->closed) {
            // Copied before the channel is freed and the lock released, since later work on the
            // session could replace the error text.
            const std::string text = conn->closed ? "SSH session not active" : conn->error_text();
            // A refused channel is freed but never closed: OpenSSH drops the
            // whole connection when it hears of a channel it refused.
            ssh_channel_free(ch);
            const int reason = parse_open_reason(text);
            if (reason > 0) {
                // Released before logging, so that filters do not run with the link locked and
                // other channels are not held up.
                lk.unlock();
                log_warning("channel open FAILED: " + text);
                throw ChannelOpenError(reason, text);
            }
            throw SSHError(text);
        }
        // Each wait lasts one poll slice at most, so the flag is seen soon.
        if (cancel && cancel->load()) {
            ssh_channel_free(ch);
            throw SSHError("channel open cancelled");
        }
        if (!conn->wait_io(lk, deadline)) {
            ssh_channel_free(ch);
            throw TimeoutError("timed out opening a channel");
        }
    }
    return std::make_unique<Channel>(conn, ch);
}
}  // namespace

std::unique_ptr<Channel> Transport::open_session(std::optional<double> timeout,
                                                 const std::atomic<bool>* cancel) {
    return open_channel(conn_, timeout, cancel,
                        [](ssh_channel ch) { return ssh_channel_open_session(ch); });
}

// The lambda holds the host names by reference, which is enough because open_channel repeats the
// request only before it returns.
std::unique_ptr<Channel> Transport::open_direct_tcpip(const std::string& host, int port,
                                                      const std::string& origin_host,
                                                      int origin_port,
                                                      std::optional<double> timeout,
                                                      const std::atomic<bool>* cancel) {
    return open_channel(conn_, timeout, cancel, [&](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, origin_host.c_str(), origin_port);
    });
}

}  // namespace tv::ssh
