#pragma once

// A thread-safe SSH-2 client over libssh.
//
// libssh forbids using one session and its channels from two threads at once,
// while a tab uses its connection from many threads. Every libssh call on a
// connection therefore runs under the connection's lock in non-blocking mode,
// and no thread waits for the network while holding that lock: one waiting
// thread polls the socket, the others wait on a condition variable, and whoever
// pumps packets into someone else's channel wakes them.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv::ssh {

// The bound of a channel open, and of a send that waits for the server to
// widen a full window, when the caller gives none: a dead or stalled link
// ends every such wait with an error.
inline constexpr double DEFAULT_TIMEOUT = 10.0;

// ---- Errors -----------------------------------------------------------------

// Any failure of the SSH protocol or of libssh.
class SSHError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The server refused every offered credential.
class AuthenticationError : public SSHError {
  public:
    using SSHError::SSHError;
};

// The server refused to open a channel; `reason` is the RFC 4254 code
// (1 administratively prohibited, 2 connect failed, 3 unknown type, 4 resource
// shortage), 0 when the refusal carried none.
class ChannelOpenError : public SSHError {
  public:
    ChannelOpenError(int open_reason, const std::string& text)
        : SSHError(text), reason(open_reason) {}
    int reason;
};

// A private-key file that could not be used: not readable, not a key of any
// kind libssh reads (or encrypted with another passphrase), or of another type.
class KeyFileError : public SSHError {
  public:
    enum class Reason { unreadable, not_readable_as_key, wrong_type };
    KeyFileError(Reason why, const std::string& text) : SSHError(text), reason(why) {}
    Reason reason;
};

// One wait lasted longer than its time-out.
class TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The TCP connection failed; `error_code` is the errno value.
class SocketError : public std::runtime_error {
  public:
    SocketError(int errno_value, const std::string& text)
        : std::runtime_error(text), error_code(errno_value) {}
    int error_code;
};

// ---- Keys -------------------------------------------------------------------

struct PublicKey {
    std::string type;    // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...
    std::string base64;  // the key blob as in known_hosts
    int bits = 0;
    std::string sha256_fingerprint;  // "SHA256:..." as ssh-keygen -l prints it
    std::string md5_fingerprint;     // "aa:bb:..." hex pairs

    bool operator==(const PublicKey& o) const { return type == o.type && base64 == o.base64; }
};

// The server's key differs from the one stored for its name.
class BadHostKeyError : public SSHError {
  public:
    BadHostKeyError(std::string host_name, PublicKey presented, PublicKey expected);
    std::string host_name;
    PublicKey presented;
    PublicKey expected;
};

// The server's name has no stored key and no policy accepted it.
class UnknownHostKeyError : public SSHError {
  public:
    UnknownHostKeyError(std::string name, PublicKey presented)
        : SSHError("Server '" + name + "' not found in known_hosts"),
          host_name(std::move(name)),
          key(std::move(presented)) {}
    std::string host_name;
    PublicKey key;
};

// Builds the full description of a key from its type name and Base64 blob;
// throws SSHError for a blob libssh cannot read.
PublicKey public_key_from_base64(const std::string& type, const std::string& base64);

// Host keys by known_hosts name ("host" for port 22, "[host]:port" otherwise).
class HostKeyTable {
  public:
    void add(const std::string& name, const std::string& type, const std::string& base64);
    // A hashed name as OpenSSH writes it: "|1|" salt "|" HMAC-SHA1, both in Base64.
    // False when the text is not of that form.
    bool add_hashed(const std::string& hashed_name, const std::string& type,
                    const std::string& base64);
    // Keys stored for the name, in the order they were added; of two keys of one
    // type, the first added is kept.
    std::vector<std::pair<std::string, std::string>> lookup(const std::string& name) const;

  private:
    struct Hashed {
        std::string salt;
        std::string hash;
        std::string type;
        std::string base64;
    };
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> keys_;
    std::vector<Hashed> hashed_;
};

std::string host_key_name(const std::string& host, int port);

enum class KeyType { ed25519, rsa, ecdsa, dsa };

// ---- Key files and reachability -------------------------------------------------

// Key types this build reads, in the order they are tried.
std::vector<KeyType> supported_key_types();

// Reads a private-key file with `passphrase` (empty: none), never asking on a
// terminal, and gives its type. Throws KeyFileError: the file cannot be read,
// it is no key libssh reads (or the passphrase is wrong or missing), or its
// type is not among supported_key_types().
KeyType load_private_key(const std::string& path, const std::string& passphrase);

enum class Reach { open, unresolved, refused, timed_out, other };

// Looks the host up and opens a plain TCP connection to the port, closing it
// at once; `timeout` bounds the connects to all of its addresses together.
Reach probe_tcp(const std::string& host, int port, double timeout);

// ---- Connecting -------------------------------------------------------------

// Called for a server whose name has no stored key; throw to refuse it.
// Without a policy such a server is refused with UnknownHostKeyError.
using MissingKeyPolicy = std::function<void(const std::string& host_name, const PublicKey& key)>;

struct ConnectOptions {
    std::string host;
    int port = 22;
    std::string username;
    std::string password;        // password authentication when key_path is empty
    std::string key_path;        // private-key authentication
    std::string key_passphrase;  // empty: the key is not encrypted
    KeyType key_type = KeyType::ed25519;
    double connect_timeout = 8.0;
    double banner_timeout = 8.0;
    double auth_timeout = 8.0;
    HostKeyTable host_keys;
    MissingKeyPolicy missing_key_policy;  // none: unknown keys are refused
};

namespace detail {
class Link;
}
class Channel;

// The live transport of a connected client.
class Transport {
  public:
    explicit Transport(std::shared_ptr<detail::Link> conn) : conn_(std::move(conn)) {}

    bool is_active() const;
    // A session channel; `timeout` bounds the wait for the server's answer
    // (nothing: DEFAULT_TIMEOUT). Once `cancel` is set the wait ends within
    // a fraction of a second with an SSHError.
    std::unique_ptr<Channel> open_session(std::optional<double> timeout = std::nullopt,
                                          const std::atomic<bool>* cancel = nullptr);
    std::unique_ptr<Channel> open_direct_tcpip(const std::string& host, int port,
                                               const std::string& origin_host, int origin_port,
                                               std::optional<double> timeout = std::nullopt,
                                               const std::atomic<bool>* cancel = nullptr);

  private:
    std::shared_ptr<detail::Link> conn_;
};

class Client {
  public:
    // Connects, checks the host key before any credential is sent and
    // authenticates. Throws SocketError, TimeoutError, BadHostKeyError,
    // AuthenticationError or SSHError, or whatever the missing-key policy threw.
    static std::unique_ptr<Client> connect(const ConnectOptions& options);
    ~Client();

    // Nothing once closed.
    std::optional<Transport> transport() const;
    // Ends the connection and every channel; waiting threads wake with an error.
    void close();

    const PublicKey& server_key() const { return server_key_; }

  private:
    Client() = default;
    std::shared_ptr<detail::Link> conn_;
    PublicKey server_key_;
};

// ---- Channels ---------------------------------------------------------------

// One channel of a connection. A reading thread and a writing thread may use
// it at once; close() from any thread wakes a receive that waits.
class Channel {
  public:
    Channel(std::shared_ptr<detail::Link> conn, void* channel);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Each single wait for data or for room to write; nothing: no limit for
    // reads, DEFAULT_TIMEOUT for room to write.
    void set_timeout(std::optional<double> seconds);

    void exec(const std::string& command);
    void request_pty(const std::string& term, int width, int height);
    void resize_pty(int width, int height);
    void invoke_shell();
    void request_subsystem(const std::string& name);

    // Up to `max` bytes; an empty result means the end of that stream.
    std::string recv(size_t max);
    // Waits for standard output and appends all of it that is there, keeping
    // the receive window at `window` bytes so that a fast sender over a slow
    // link is not held back. False at the end of the stream. `wait` bounds
    // this one wait (TimeoutError) in place of the channel's time-out.
    bool recv_bulk(std::string& out, uint32_t window,
                   std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // Without waiting: nothing when no data is there yet, an empty text at the
    // end of the stream, else up to `max` bytes.
    std::optional<std::string> try_recv(size_t max, bool is_stderr = false);

    void send_all(std::string_view data);
    // Ends standard input.
    void shutdown_write();

    // Reads standard output and standard error side by side to their ends.
    struct Output {
        std::string out;
        std::string err;
    };
    Output drain();

    // Waits for the channel's end; -1 when the server sent no status.
    int exit_status();

    // Waits until the channel has data or `fd` is readable, at most `timeout`.
    // Returns {channel ready, fd ready}.
    std::pair<bool, bool> wait_readable(int fd, std::optional<double> timeout);

    void close();
    bool closed() const;

  private:
    friend class Transport;
    std::string read_stream(size_t max, bool is_stderr);
    std::optional<std::string> read_once(size_t max, bool is_stderr);

    std::shared_ptr<detail::Link> conn_;
    void* ch_;  // ssh_channel, touched only under the connection's lock
    bool closed_locally_ = false;
    // Scratch for recv_bulk, left uninitialised: only the pages a read fills
    // become resident, not the whole receive window of every channel.
    std::unique_ptr<char[]> bulk_;
    uint32_t bulk_size_ = 0;
    uint32_t bulk_taken_ = 0;  // read by recv_bulk since it last widened the window
    std::optional<std::chrono::milliseconds> timeout_;
};

// ---- The transport log --------------------------------------------------------

// Records of the SSH layer at warning level go to standard error unless a
// filter drops them. A filter returns false to drop a record.
using LogFilter = std::function<bool(const std::string& message)>;
// Adds a filter under `key` unless one with that key is there already.
void add_log_filter(const std::string& key, LogFilter filter);
void log_warning(const std::string& message);

}  // namespace tv::ssh
