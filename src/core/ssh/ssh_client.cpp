#include "core/ssh/ssh_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>

namespace tv::ssh {

using Clock = std::chrono::steady_clock;

// ---- Log ----------------------------------------------------------------------

namespace {
std::mutex log_mutex;
std::vector<std::pair<std::string, LogFilter>>& log_filters() {
    static std::vector<std::pair<std::string, LogFilter>> filters;
    return filters;
}
}  // namespace

void add_log_filter(const std::string& key, LogFilter filter) {
    std::lock_guard lock(log_mutex);
    auto& filters = log_filters();
    for (const auto& f : filters) {
        if (f.first == key) return;
    }
    filters.emplace_back(key, std::move(filter));
}

void log_warning(const std::string& message) {
    {
        std::lock_guard lock(log_mutex);
        for (const auto& f : log_filters()) {
            if (!f.second(message)) return;
        }
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

// ---- Waking waiters -------------------------------------------------------------

namespace {

// One self-pipe per thread that waits on a connection; a waiter polls the SSH
// socket together with its pipe, so anyone can interrupt its poll.
struct Waker {
    int r = -1;
    int w = -1;
    Waker() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Waker() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    void wake() const {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(w, &c, 1);  // a full pipe is awake already
    }
    void drain() const {
        char buf[64];
        while (::read(r, buf, sizeof buf) > 0) {
        }
    }
};

Waker& my_waker() {
    thread_local Waker waker;
    return waker;
}

// The longest single poll: a safety net for the rare case where packets for a
// waiter were pumped without anyone noticing.
constexpr auto MAX_POLL_SLICE = std::chrono::milliseconds(200);
constexpr size_t READ_CHUNK = 64 * 1024;

}  // namespace

// ---- Connection -------------------------------------------------------------

class Connection {
  public:
    Connection(ssh_session s, int socket_fd) : session(s), fd(socket_fd) {}
    ~Connection() {
        if (session) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }

    std::mutex mu;
    ssh_session session;
    int fd;
    bool closed = false;
    std::vector<const Waker*> waiters;

    void check_open() const {
        if (closed) throw SSHError("SSH session not active");
    }

    void notify_locked() {
        for (const Waker* w : waiters)
            w->wake();
    }

    bool socket_readable_now() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }

    // Runs one libssh call that may pump packets; when the socket had data,
    // other channels may have received some, so their waiters are woken.
    template <typename F>
    auto pumping(F&& op) {
        const bool had_data = socket_readable_now();
        auto result = op();
        if (had_data) notify_locked();
        return result;
    }

    // Waits, without the lock, for socket activity, a wake-up or `extra_fd`.
    // Returns false once the deadline has passed.
    bool wait_io(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, int extra_fd = -1,
                 bool* extra_ready = nullptr) {
        if (closed) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const Waker& me = my_waker();
        waiters.push_back(&me);
        short events = POLLIN;
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
        const auto slice = std::min<Clock::duration>(deadline - now, MAX_POLL_SLICE);
        const int ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        pollfd fds[3] = {{fd, events, 0}, {me.r, POLLIN, 0}, {extra_fd, POLLIN, 0}};
        lk.unlock();
        ::poll(fds, extra_fd >= 0 ? 3 : 2, ms);
        me.drain();
        lk.lock();
        waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
        if (extra_ready && extra_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            *extra_ready = true;
        }
        if (!closed && (fds[0].revents & POLLOUT)) ssh_blocking_flush(session, 0);
        return Clock::now() < deadline || (extra_ready && *extra_ready);
    }

    void close() {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        // Ends the TCP connection and wakes every poller; the descriptor itself
        // stays open until the last user is gone, so its number is not reused
        // under a thread that still polls it.
        ::shutdown(fd, SHUT_RDWR);
        notify_locked();
    }

    std::string error_text() const { return ssh_get_error(session); }
};

namespace {

Clock::time_point deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    return timeout ? Clock::now() + *timeout : Clock::time_point::max();
}

std::optional<std::chrono::milliseconds> to_ms(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000.0 + 0.5));
}

// libssh gives the RFC 4254 reason only inside its error text:
// "Channel opening failure: channel 45 error (2) open failed".
int parse_open_reason(const std::string& text) {
    static const std::regex re(R"(error \((\d+)\))");
    std::smatch m;
    if (std::regex_search(text, m, re)) return std::stoi(m[1].str());
    return 0;
}

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

std::string hex_pairs(const unsigned char* data, size_t len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[data[i] >> 4];
        out += hex[data[i] & 0xF];
    }
    return out;
}

// Reads one SSH wire string or mpint from a key blob.
bool read_string(const std::string& blob, size_t& pos, std::string& out) {
    if (pos + 4 > blob.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + pos);
    const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    pos += 4;
    if (pos + len > blob.size()) return false;
    out = blob.substr(pos, len);
    pos += len;
    return true;
}

int mpint_bits(const std::string& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0)
        ++i;
    if (i == v.size()) return 0;
    int bits = static_cast<int>((v.size() - i - 1) * 8);
    for (auto b = static_cast<unsigned char>(v[i]); b; b >>= 1)
        ++bits;
    return bits;
}

// libssh has no key-size call: the size comes from the key blob.
int key_bits(const std::string& type, const std::string& blob) {
    size_t pos = 0;
    std::string name, a, b;
    if (!read_string(blob, pos, name)) return 0;
    if (type == "ssh-rsa") {
        return read_string(blob, pos, a) && read_string(blob, pos, b) ? mpint_bits(b) : 0;
    }
    if (type == "ssh-dss") return read_string(blob, pos, a) ? mpint_bits(a) : 0;
    if (type == "ssh-ed25519") return 256;
    if (type.rfind("ecdsa-sha2-nistp", 0) == 0) return std::stoi(type.substr(16));
    return 0;
}

std::string base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : text) {
        const auto idx = alphabet.find(c);
        if (idx == std::string::npos) continue;
        buf = (buf << 6) | static_cast<unsigned>(idx);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}

PublicKey describe(ssh_key key) {
    PublicKey pk;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    pk.type = type ? type : "unknown";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
        pk.base64 = b64;
        ssh_string_free_char(b64);
    }
    pk.bits = key_bits(pk.type, base64_decode(pk.base64));
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
        char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
        if (fp) {
            pk.sha256_fingerprint = fp;
            ssh_string_free_char(fp);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_MD5, &hash, &hlen) == 0) {
        pk.md5_fingerprint = hex_pairs(hash, hlen);
        ssh_clean_pubkey_hash(&hash);
    }
    return pk;
}

// Host-key algorithms for a stored key type, in preference order.
std::vector<std::string> algorithms_for(const std::string& type) {
    if (type == "ssh-rsa") return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
    return {type};
}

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

bool same_family(enum ssh_keytypes_e got, KeyType wanted) {
    if (wanted == KeyType::ecdsa) {
        return got == SSH_KEYTYPE_ECDSA_P256 || got == SSH_KEYTYPE_ECDSA_P384 ||
               got == SSH_KEYTYPE_ECDSA_P521 || got == SSH_KEYTYPE_ECDSA;
    }
    return got == libssh_type(wanted);
}

// A TCP connection with its own time-out, so that the failure keeps its errno.
int tcp_connect(const std::string& host, int port, double timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
        throw SocketError(gai == EAI_SYSTEM ? errno : 0,
                          "cannot resolve " + host + ": " + ::gai_strerror(gai));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    int last_errno = 0;
    bool timed_out = false;
    const auto deadline = Clock::now() + to_ms(timeout).value();
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                ai->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (rc == 0) {
                timed_out = true;
                ::close(fd);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_errno = err;
                ::close(fd);
                continue;
            }
            rc = 0;
        } else if (rc != 0) {
            last_errno = errno;
            ::close(fd);
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    if (timed_out && last_errno == 0) {
        throw TimeoutError("timed out connecting to " + host + ":" + service);
    }
    throw SocketError(
        last_errno, "cannot connect to " + host + ":" + service + ": " + std::strerror(last_errno));
}

struct SessionFree {
    void operator()(ssh_session s) const { ssh_free(s); }
};

}  // namespace

// ---- Keys ---------------------------------------------------------------------

BadHostKeyError::BadHostKeyError(std::string name, PublicKey presented_key, PublicKey expected_key)
    : SSHError("Host key for server '" + name + "' does not match: got '" + presented_key.base64 +
               "', expected '" + expected_key.base64 + "'"),
      host_name(std::move(name)),
      presented(std::move(presented_key)),
      expected(std::move(expected_key)) {}

PublicKey public_key_from_base64(const std::string& type, const std::string& base64) {
    ssh_key raw = nullptr;
    const enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
    if (t == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(base64.c_str(), t, &raw) != SSH_OK) {
        throw SSHError("cannot read a " + type + " key");
    }
    KeyPtr key(raw);
    return describe(key.get());
}

void HostKeyTable::add(const std::string& name, const std::string& type,
                       const std::string& base64) {
    auto& list = keys_[name];
    for (const auto& entry : list) {
        if (entry.first == type) return;  // the first source wins
    }
    list.emplace_back(type, base64);
}

bool HostKeyTable::add_hashed(const std::string& hashed_name, const std::string& type,
                              const std::string& base64) {
    if (hashed_name.rfind("|1|", 0) != 0) return false;
    const auto bar = hashed_name.find('|', 3);
    if (bar == std::string::npos) return false;
    const std::string salt = base64_decode(hashed_name.substr(3, bar - 3));
    const std::string hash = base64_decode(hashed_name.substr(bar + 1));
    if (salt.size() != 20 || hash.size() != 20) return false;
    hashed_.push_back({salt, hash, type, base64});
    return true;
}

std::vector<std::pair<std::string, std::string>> HostKeyTable::lookup(
    const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto have = [&](const std::string& type) {
        return std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == type; });
    };
    if (auto it = keys_.find(name); it != keys_.end()) out = it->second;
    for (const auto& h : hashed_) {
        unsigned char mac[20];
        unsigned int len = 0;
        HMAC(EVP_sha1(), h.salt.data(), static_cast<int>(h.salt.size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len);
        if (len == 20 && std::memcmp(mac, h.hash.data(), 20) == 0 && !have(h.type)) {
            out.emplace_back(h.type, h.base64);
        }
    }
    return out;
}

std::string host_key_name(const std::string& host, int port) {
    if (port == 22) return host;
    return "[" + host + "]:" + std::to_string(port);
}

// ---- Client -----------------------------------------------------------------

namespace {
// libssh's own records never reach standard error; the layer writes its own.
void discard_libssh_log(int, const char*, const char*, void*) {}
}  // namespace

std::unique_ptr<Client> Client::connect(const ConnectOptions& o) {
    static std::once_flag log_once;
    std::call_once(log_once, [] { ssh_set_log_callback(discard_libssh_log); });
    const int fd = tcp_connect(o.host, o.port, o.connect_timeout);
    std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree> session(ssh_new());
    if (!session) {
        ::close(fd);
        throw SSHError("cannot create an SSH session");
    }
    ssh_session s = session.get();
    const std::string name = host_key_name(o.host, o.port);
    const auto stored = o.host_keys.lookup(name);
    const std::string hostkeys = preferred_host_key_algorithms(stored);
    const int port = o.port;
    const int no = 0;
    const int yes = 1;
    long banner_timeout = std::max<long>(1, static_cast<long>(o.banner_timeout + 0.5));
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, o.username.c_str());
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &banner_timeout);
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, hostkeys.c_str());
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);  // from here on libssh owns the socket

    if (ssh_connect(s) != SSH_OK) {
        const std::string text = ssh_get_error(s);
        if (text.find("imeout") != std::string::npos) throw TimeoutError(text);
        throw SSHError(text);
    }

    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK) throw SSHError(ssh_get_error(s));
    KeyPtr server_key(raw);
    PublicKey presented = describe(server_key.get());

    // The host key is checked before any credential leaves this machine.
    const auto same_type = std::find_if(stored.begin(), stored.end(),
                                        [&](const auto& e) { return e.first == presented.type; });
    if (same_type == stored.end()) {
        if (!o.missing_key_policy) throw UnknownHostKeyError(name, presented);
        o.missing_key_policy(name, presented);
    } else if (same_type->second != presented.base64) {
        PublicKey expected;
        try {
            expected = public_key_from_base64(same_type->first, same_type->second);
        } catch (const SSHError&) {
            expected.type = same_type->first;
            expected.base64 = same_type->second;
        }
        throw BadHostKeyError(name, presented, expected);
    }

    long auth_timeout = std::max<long>(1, static_cast<long>(o.auth_timeout + 0.5));
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &auth_timeout);
    int rc = SSH_AUTH_ERROR;
    if (o.key_path.empty()) {
        rc = ssh_userauth_password(s, nullptr, o.password.c_str());
    } else {
        ssh_key priv = nullptr;
        if (::access(o.key_path.c_str(), R_OK) != 0) {
            throw KeyFileError(KeyFileError::Reason::unreadable,
                               "cannot read key file " + o.key_path + ": " + std::strerror(errno));
        }
        const char* pass = o.key_passphrase.empty() ? nullptr : o.key_passphrase.c_str();
        if (ssh_pki_import_privkey_file(o.key_path.c_str(), pass, refuse_prompt, nullptr, &priv) !=
            SSH_OK) {
            throw KeyFileError(KeyFileError::Reason::not_readable_as_key,
                               "cannot load private key " + o.key_path);
        }
        KeyPtr key(priv);
        if (!same_family(ssh_key_type(key.get()), o.key_type)) {
            throw KeyFileError(KeyFileError::Reason::wrong_type,
                               "private key " + o.key_path + " is of another type");
        }
        rc = ssh_userauth_publickey(s, nullptr, key.get());
    }
    if (rc != SSH_AUTH_SUCCESS) {
        const std::string text = ssh_get_error(s);
        if (text.find("imeout") != std::string::npos) throw TimeoutError(text);
        if (rc == SSH_AUTH_ERROR && ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
            throw SSHError(text);
        }
        throw AuthenticationError("Authentication failed.");
    }

    ssh_set_blocking(s, 0);
    auto client = std::unique_ptr<Client>(new Client());
    client->server_key_ = std::move(presented);
    client->conn_ = std::make_shared<Connection>(session.release(), ssh_get_fd(s));
    return client;
}

Client::~Client() {
    if (conn_) conn_->close();
}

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
template <typename Open>
std::unique_ptr<Channel> open_channel(const std::shared_ptr<Connection>& conn,
                                      std::optional<double> timeout, Open&& open) {
    std::unique_lock lk(conn->mu);
    conn->check_open();
    ssh_channel ch = ssh_channel_new(conn->session);
    if (!ch) throw SSHError(conn->error_text());
    const auto deadline = deadline_after(to_ms(timeout));
    while (true) {
        const int rc = conn->pumping([&] { return open(ch); });
        if (rc == SSH_OK) break;
        if (rc == SSH_ERROR || conn->closed) {
            const std::string text = conn->closed ? "SSH session not active" : conn->error_text();
            // A refused channel is freed but never closed: OpenSSH drops the
            // whole connection when it hears of a channel it refused.
            ssh_channel_free(ch);
            const int reason = parse_open_reason(text);
            if (reason > 0) {
                lk.unlock();
                log_warning("channel open FAILED: " + text);
                throw ChannelOpenError(reason, text);
            }
            throw SSHError(text);
        }
        if (!conn->wait_io(lk, deadline)) {
            ssh_channel_free(ch);
            throw TimeoutError("timed out opening a channel");
        }
    }
    return std::make_unique<Channel>(conn, ch);
}
}  // namespace

std::unique_ptr<Channel> Transport::open_session(std::optional<double> timeout) {
    return open_channel(conn_, timeout,
                        [](ssh_channel ch) { return ssh_channel_open_session(ch); });
}

std::unique_ptr<Channel> Transport::open_direct_tcpip(const std::string& host, int port,
                                                      const std::string& origin_host,
                                                      int origin_port,
                                                      std::optional<double> timeout) {
    return open_channel(conn_, timeout, [&](ssh_channel ch) {
        return ssh_channel_open_forward(ch, host.c_str(), port, origin_host.c_str(), origin_port);
    });
}

// ---- Channel ------------------------------------------------------------------

namespace {
ssh_channel as_channel(void* p) {
    return static_cast<ssh_channel>(p);
}
}  // namespace

Channel::Channel(std::shared_ptr<Connection> conn, void* channel)
    : conn_(std::move(conn)), ch_(channel) {}

Channel::~Channel() {
    std::lock_guard lock(conn_->mu);
    ssh_channel ch = as_channel(ch_);
    if (!conn_->closed && !closed_locally_) ssh_channel_close(ch);
    ssh_channel_free(ch);
    conn_->notify_locked();
}

void Channel::set_timeout(std::optional<double> seconds) {
    std::lock_guard lock(conn_->mu);
    timeout_ = to_ms(seconds);
}

namespace {
// Repeats a libssh request until it is no longer "again".
template <typename F>
void run_request(Connection& conn, std::unique_lock<std::mutex>& lk,
                 std::optional<std::chrono::milliseconds> timeout, const char* what, F&& request) {
    const auto deadline = deadline_after(timeout);
    while (true) {
        conn.check_open();
        const int rc = conn.pumping(request);
        if (rc == SSH_OK) return;
        if (rc == SSH_ERROR) throw SSHError(conn.error_text());
        if (!conn.wait_io(lk, deadline)) throw TimeoutError(std::string("timed out: ") + what);
    }
}
}  // namespace

void Channel::exec(const std::string& command) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "exec request",
                [&] { return ssh_channel_request_exec(as_channel(ch_), command.c_str()); });
}

void Channel::request_pty(const std::string& term, int width, int height) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "pty request", [&] {
        return ssh_channel_request_pty_size(as_channel(ch_), term.c_str(), width, height);
    });
}

void Channel::resize_pty(int width, int height) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "pty resize",
                [&] { return ssh_channel_change_pty_size(as_channel(ch_), width, height); });
}

void Channel::invoke_shell() {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "shell request",
                [&] { return ssh_channel_request_shell(as_channel(ch_)); });
}

void Channel::request_subsystem(const std::string& name) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "subsystem request",
                [&] { return ssh_channel_request_subsystem(as_channel(ch_), name.c_str()); });
}

// One read without waiting, with the lock held: nothing when no data is there
// yet, an empty text at the end of the stream.
std::optional<std::string> Channel::read_once(size_t max, bool is_stderr) {
    conn_->check_open();
    ssh_channel ch = as_channel(ch_);
    if (!ssh_channel_is_open(ch)) return std::string();  // closed here or by the server
    std::string buf(std::max<size_t>(max, 1), '\0');
    const int n = conn_->pumping([&] {
        return ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()),
                                            is_stderr ? 1 : 0);
    });
    if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    if (n == SSH_EOF) return std::string();
    if (n == SSH_ERROR) {
        conn_->check_open();
        if (!ssh_channel_is_open(ch)) return std::string();
        throw SSHError(conn_->error_text());
    }
    return std::nullopt;
}

std::string Channel::read_stream(size_t max, bool is_stderr) {
    std::unique_lock lk(conn_->mu);
    const auto deadline = deadline_after(timeout_);
    while (true) {
        if (auto data = read_once(max, is_stderr)) return *data;
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for data");
    }
}

bool Channel::recv_bulk(std::string& out, uint32_t window) {
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(timeout_);
    while (true) {
        conn_->check_open();
        ssh_channel ch = as_channel(ch_);
        if (!ssh_channel_is_open(ch)) return false;
        const int ready = conn_->pumping([&] { return ssh_channel_poll(ch, 0); });
        if (ready == SSH_EOF) return false;
        if (ready == SSH_ERROR) {
            conn_->check_open();
            if (!ssh_channel_is_open(ch)) return false;
            throw SSHError(conn_->error_text());
        }
        if (ready > 0) {
            // Reading with a large count makes libssh widen the window to it.
            bulk_.resize(window);
            const int n = ssh_channel_read_timeout(ch, bulk_.data(), window, 0, 0);
            if (n < 0) throw SSHError(conn_->error_text());
            out.append(bulk_.data(), static_cast<size_t>(n));
            if (n > 0) return true;
        }
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for data");
    }
}

std::string Channel::recv(size_t max) {
    return read_stream(max, false);
}
std::string Channel::recv_stderr(size_t max) {
    return read_stream(max, true);
}

bool Channel::recv_ready() {
    std::lock_guard lock(conn_->mu);
    if (conn_->closed) return true;
    ssh_channel ch = as_channel(ch_);
    if (!ssh_channel_is_open(ch)) return true;
    const int out = conn_->pumping([&] { return ssh_channel_poll(ch, 0); });
    if (out != 0) return true;
    return ssh_channel_poll(ch, 1) > 0;
}

std::optional<std::string> Channel::try_recv(size_t max, bool is_stderr) {
    std::lock_guard lock(conn_->mu);
    return read_once(max, is_stderr);
}

bool Channel::exit_status_ready() {
    std::lock_guard lock(conn_->mu);
    if (conn_->closed) return true;
    ssh_channel ch = as_channel(ch_);
    return conn_->pumping([&] { return ssh_channel_get_exit_status(ch); }) != -1 ||
           !ssh_channel_is_open(ch);
}

std::pair<bool, bool> Channel::wait_readable(int fd, std::optional<double> timeout) {
    const auto deadline = deadline_after(to_ms(timeout));
    std::unique_lock lk(conn_->mu);
    while (true) {
        if (conn_->closed) return {true, false};
        ssh_channel ch = as_channel(ch_);
        if (!ssh_channel_is_open(ch)) return {true, false};
        const int out = conn_->pumping([&] { return ssh_channel_poll(ch, 0); });
        if (out != 0 || ssh_channel_poll(ch, 1) > 0) return {true, false};
        bool fd_ready = false;
        const bool in_time = conn_->wait_io(lk, deadline, fd, &fd_ready);
        if (fd_ready) return {false, true};
        if (!in_time) return {false, false};
    }
}

void Channel::send_all(std::string_view data) {
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(timeout_);
    size_t off = 0;
    while (off < data.size()) {
        conn_->check_open();
        ssh_channel ch = as_channel(ch_);
        if (!ssh_channel_is_open(ch)) throw SSHError("channel is closed");
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(data.size() - off, 32768));
        const int n =
            conn_->pumping([&] { return ssh_channel_write(ch, data.data() + off, chunk); });
        if (n == SSH_ERROR) throw SSHError(conn_->error_text());
        if (n > 0) {
            off += static_cast<size_t>(n);
            deadline = deadline_after(timeout_);
            continue;
        }
        // No window left: wait for the server to grant more.
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out sending data");
    }
    if (ssh_get_poll_flags(conn_->session) & SSH_WRITE_PENDING) {
        ssh_blocking_flush(conn_->session, 0);
        conn_->notify_locked();  // pollers start watching for room to write
    }
}

void Channel::shutdown_write() {
    std::unique_lock lk(conn_->mu);
    conn_->check_open();
    ssh_channel ch = as_channel(ch_);
    if (ssh_channel_is_open(ch) && ssh_channel_send_eof(ch) == SSH_ERROR) {
        throw SSHError(conn_->error_text());
    }
}

Channel::Output Channel::drain() {
    Output out;
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(timeout_);
    bool done[2] = {false, false};
    while (!done[0] || !done[1]) {
        bool progress = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            if (done[is_stderr]) continue;
            const auto data = read_once(READ_CHUNK, is_stderr == 1);
            if (!data) continue;
            if (data->empty()) {
                done[is_stderr] = true;
            } else {
                (is_stderr ? out.err : out.out) += *data;
                progress = true;
            }
        }
        if (progress) {
            deadline = deadline_after(timeout_);
        } else if (!done[0] || !done[1]) {
            if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for output");
        }
    }
    return out;
}

int Channel::exit_status() {
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(timeout_);
    while (true) {
        conn_->check_open();
        ssh_channel ch = as_channel(ch_);
        const int status = conn_->pumping([&] { return ssh_channel_get_exit_status(ch); });
        if (status != -1) return status;
        // Without a status the channel's end is the answer: -1.
        if (!ssh_channel_is_open(ch)) return -1;
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for exit status");
    }
}

void Channel::close() {
    std::lock_guard lock(conn_->mu);
    // Also after the server closed its side: the server keeps the channel, and
    // with it a session slot, until our close reaches it.
    if (!conn_->closed && !closed_locally_) ssh_channel_close(as_channel(ch_));
    closed_locally_ = true;
    conn_->notify_locked();
}

bool Channel::closed() const {
    std::lock_guard lock(conn_->mu);
    return conn_->closed || !ssh_channel_is_open(as_channel(ch_));
}

}  // namespace tv::ssh
