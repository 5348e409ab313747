#pragma once

// Docker on a server through its own command-line client over the session:
// one probe tells whether it can be used and how, lists come from its
// one-JSON-object-per-line output, actions are one command for any number of
// containers, and container logs stream on a channel of their own.

#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::docker {

inline constexpr const char* OK = "ok";
inline constexpr const char* NOT_INSTALLED = "not_installed";
inline constexpr const char* NO_DAEMON = "no_daemon";
inline constexpr const char* NO_PERMISSION = "no_permission";
inline constexpr const char* UNKNOWN = "unknown";

// The docker sub-commands container_action accepts.
inline constexpr std::array<const char*, 7> ACTIONS = {"start",   "stop", "restart", "pause",
                                                       "unpause", "kill", "rm"};

// Matched in lower case; the permission words are looked for first.
inline constexpr std::array<const char*, 3> _PERMISSION_HINTS = {"permission denied", "dial unix",
                                                                 "got permission denied"};
inline constexpr std::array<const char*, 4> _NO_DAEMON_HINTS = {
    "cannot connect to the docker daemon", "is the docker daemon running", "connection refused",
    "no such file or directory"};

// The fields of the list that does without JSON, joined by the unit separator.
inline constexpr std::array<const char*, 8> _PS_FALLBACK_FIELDS = {
    "ID", "Names", "Image", "Status", "Ports", "CreatedAt", "Command", "State"};
inline constexpr char16_t _SEP = 0x1F;

inline constexpr double PROBE_TIMEOUT = 30.0;
inline constexpr double RUN_TIMEOUT = 30.0;
inline constexpr double ACTION_TIMEOUT = 90.0;

struct DockerStatus {
    QString state = QString::fromLatin1(UNKNOWN);
    bool needs_sudo = false;  // docker answers only through sudo
    QString version;
    QString message;  // docker's or sudo's words when it cannot be used

    bool usable() const { return state == QLatin1String(OK); }
};

struct Container {
    QString id;  // the first 12 characters
    QString name;
    QString image;
    QString state;  // lower case
    QString status;
    QString ports;  // folded

    bool running() const { return state == QLatin1String("running"); }
};

struct Image {
    QString repository;
    QString tag;
    QString size;
    QString created;
};

struct DockerData {
    std::vector<Container> containers;
    std::vector<Image> images;
};

// A list that docker refused, with docker's words.
class DockerError : public std::runtime_error {
  public:
    explicit DockerError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

  private:
    QString message_;
};

// The probe as sh runs it (without the shared PATH prefix), and the command
// that sends it.
QString build_probe_script();
QString build_probe_command();
// Reads the probe's reply (standard output, else standard error).
DockerStatus parse_probe(const QString& reply);
// Throws only what the session throws.
DockerStatus probe(SSHSession& session);

// "docker " and the arguments, through sudo when the status needs it.
ExecResult run(SSHSession& session, const DockerStatus& status, const QString& args,
               double timeout = RUN_TIMEOUT);

// The state a status text stands for ("Up 3 minutes (Paused)" is "paused").
QString state_from_status(const QString& status);
// Lines of "ps --format '{{json .}}'"; false in `any_object` when no line was
// a JSON object.
std::vector<Container> parse_containers(const QString& output, bool* any_object = nullptr);
// The template of the separator list, and its lines; a line without exactly
// one field per name is skipped.
QString fallback_template();
std::vector<Container> parse_fallback(const QString& output);
std::vector<Container> list_containers(SSHSession& session, const DockerStatus& status,
                                       bool all = true);

std::vector<Image> parse_images(const QString& output);
std::vector<Image> list_images(SSHSession& session, const DockerStatus& status);
// The containers (a failure goes through), then the images (a refusal gives none).
DockerData collect(SSHSession& session, const DockerStatus& status);

bool is_action(const QString& action);
// An id that cannot pass for an option: not empty, no leading "-".
bool valid_id(const QString& id);
// The arguments of one action on every id, each id quoted after "--"; throws
// std::invalid_argument for an action outside ACTIONS and DockerError for an
// id that is not valid_id.
QString action_args(const QString& action, const QStringList& ids, bool force = false);
// One docker command for all ids; none sends nothing and gives status 0.
ExecResult container_action(SSHSession& session, const DockerStatus& status, const QString& action,
                            const QStringList& ids, bool force = false,
                            double timeout = ACTION_TIMEOUT);

QString logs_command(const QString& container_id, int lines, bool follow, bool timestamps = false);

// "0.0.0.0:8080->80/tcp, :::8080->80/tcp" as "8080→80/tcp".
QString format_ports(const QString& ports);

// One container's logs as a line stream; standard error is log output too.
class DockerLogsWorker : public RemoteStreamWorker {
    Q_OBJECT
  public:
    DockerLogsWorker(std::shared_ptr<SSHSession> ssh, const DockerStatus& status,
                     const QString& container_id, int lines = 300, bool follow = true,
                     bool timestamps = false, QObject* parent = nullptr);

    const QString& container_id() const { return container_id_; }
    const QString& command_line() const { return command; }

  private:
    QString container_id_;
};

}  // namespace tv::docker
