#include "core/admin/package_worker.h"

#include <QRandomGenerator>

#include "core/admin/admin_script.h"
#include "core/ssh/ssh_session.h"

namespace tv::packages {

namespace {

// The stop flag lives where only root writes; both scripts run as root.
const QLatin1String FLAG_DIR("d=/run; { [ -d \"$d\" ] && [ -w \"$d\" ]; } || d=/tmp; ");

QString new_token() {
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    return QStringLiteral("%1%2").arg(a, 16, 16, QLatin1Char('0')).arg(b, 16, 16, QLatin1Char('0'));
}

}  // namespace

QString stoppable_script(const QString& token, const QString& operation_script) {
    // A stop that came before sudo let the script run leaves the flag.
    // The name also goes into the environment, which every descendant keeps:
    // one that left the run's process group (dpkg on a terminal of its own)
    // is still found once the run's own shell has gone.
    return QStringLiteral("t=tervana-op-") + token +
           QStringLiteral("; export TERVANA_OP=\"$t\"; ") + FLAG_DIR +
           QStringLiteral("if [ -e \"$d/$t.stop\" ]; then rm -f \"$d/$t.stop\"; exit 130; fi; ") +
           operation_script;
}

QString stop_script(const QString& token) {
    // The name is put together at run time, so this script's own command line
    // never holds it. Closing a channel sends no signal, and sudo may run the
    // command on a terminal of its own, so the tree is ended from here: the
    // flag first (the run may not have started yet), then every process
    // whose command line or environment names the run, with all its
    // descendants. They are
    // frozen until the set stops growing, so no child escapes to init when
    // its parent dies, then killed.
    // As a pattern the name does not match the pattern's own text: grep does
    // not find itself.
    const QString pattern = QStringLiteral("tervana-op-[") + token.left(1) + ']' + token.mid(1);
    return QStringLiteral("t=tervana-op-; t=\"${t}") + token + QStringLiteral("\"; m='") + pattern +
           QStringLiteral("'; ") + FLAG_DIR +
           QStringLiteral(
               // Flags of runs that never started: sudo refused them long ago.
               "find \"$d\" -maxdepth 1 -name 'tervana-op-*.stop' -mmin +10 "
               "-exec rm -f {} + 2>/dev/null; "
               ": >\"$d/$t.stop\"; "
               "roots=; "
               "for c in $(grep -l -e \"$m\" /proc/[0-9]*/cmdline /proc/[0-9]*/environ "
               "2>/dev/null); do p=${c#/proc/}; p=${p%/*}; "
               "case \" $roots \" in *\" $p \"*) ;; *) roots=\"$roots $p\";; esac; done; "
               "[ -n \"$roots\" ] || exit 0; "
               "rm -f \"$d/$t.stop\"; "
               "procs() { for s in /proc/[0-9]*/stat; do "
               "{ read -r l <\"$s\"; } 2>/dev/null || continue; "
               "r=${l##*) }; set -- $r; echo \"${l%% *} $2\"; done; }; "
               "tree() { procs | awk -v r=\"$roots\" '"
               "BEGIN { n = split(r, q, \" \"); for (i = 1; i <= n; i++) s[q[i]] = 1 } "
               "{ par[$1] = $2 } "
               "END { for (i = 1; i <= n; i++) for (p in par) "
               "if (par[p] == q[i] && !(p in s)) { s[p] = 1; q[++n] = p }; "
               "for (i = 1; i <= n; i++) if (q[i] in par) print q[i] }' | sort -n; }; "
               "all=; i=0; "
               "while [ $i -lt 20 ]; do now=$(tree); [ \"$now\" = \"$all\" ] && break; "
               "all=$now; [ -n \"$now\" ] && kill -s STOP $now 2>/dev/null; i=$((i + 1)); done; "
               "[ -n \"$all\" ] && kill -s KILL $all 2>/dev/null; "
               "i=0; "
               "while [ $i -lt 100 ]; do alive=; for p in $all; do "
               "{ read -r l </proc/$p/stat; } 2>/dev/null || continue; "
               "case ${l##*) } in Z*) ;; *) alive=1;; esac; done; "
               "[ -z \"$alive\" ] && break; sleep 0.1 2>/dev/null || sleep 1; i=$((i + 1)); "
               "done; "
               "[ -z \"$alive\" ]");
}

PackageOperationWorker::PackageOperationWorker(std::shared_ptr<SSHSession> s, QString action,
                                               QStringList names,
                                               std::optional<ServerProfile> profile,
                                               std::optional<Options> options, QObject* parent)
    : RemoteStreamWorker(std::move(s), QString(), false, true, parent),
      action_(std::move(action)),
      names_(std::move(names)),
      profile_(std::move(profile)),
      options_(options.value_or(Options{})),
      token_(new_token()) {
    qRegisterMetaType<tv::packages::Progress>();
    // On the worker's thread, where run() reads it.
    connect(
        this, &RemoteStreamWorker::finished_stream, this, [this] { stream_finished_ = true; },
        Qt::DirectConnection);
}

void PackageOperationWorker::run() {
    if (_stop) return;
    if (!session) {
        emit failed(QStringLiteral("SSH transport is closed"));
        return;
    }
    ServerProfile profile;
    if (profile_) {
        profile = *profile_;
    } else {
        try {
            profile = profile_for(*session);
        } catch (const std::exception& e) {
            if (!_stop) emit failed(QString::fromUtf8(e.what()));
            return;
        }
    }
    // A stopped worker reports nothing, also before its stream starts.
    const auto fail = [this](const QString& error) {
        if (!_stop) emit failed(error);
    };
    if (!profile.usable()) {
        fail(QString::fromLatin1(ERR_NO_MANAGER));
        return;
    }
    if (!profile.can_modify(*session)) {
        fail(QString::fromLatin1(ERR_NO_ROOT));
        return;
    }
    try {
        command = admin::script_command(
            stoppable_script(token_, build_operation_script(profile, action_, names_, options_)));
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
        return;
    }
    if (_stop) return;
    sudo = profile.needs_sudo();
    batcher_ = std::make_unique<OperationBatcher>(profile.manager);
    RemoteStreamWorker::run();
    if (_stop) {
        end_on_server(profile);
        return;
    }
    if (stream_finished_) emit operation_done(batcher_->exit_status());
}

void PackageOperationWorker::end_on_server(const ServerProfile& profile) {
    try {
        admin::run_script(*session, stop_script(token_), STOP_TIMEOUT, profile.needs_sudo());
    } catch (const std::exception&) {
        // The session is gone: its channels, and so an unprivileged run, went with it.
    }
}

OperationBatcher::Batch OperationBatcher::take(const QStringList& raw) {
    Batch batch;
    const QLatin1String marker(EXIT_MARKER);
    for (const QString& r : raw) {
        const QString line = normalize_line(r.size() > LINE_CAP ? r.left(LINE_CAP) : r);
        if (line.startsWith(marker)) {
            bool ok = false;
            const int status = line.mid(marker.size()).trimmed().toInt(&ok);
            exit_status_ = ok ? status : -1;
            continue;
        }
        if (auto p = parser_.feed(line)) batch.progress = std::move(p);
        if (parser_.is_protocol(line) || line.trimmed().isEmpty()) continue;
        batch.clean << line;
    }
    return batch;
}

void PackageOperationWorker::_emit_lines(const QStringList& lines) {
    const OperationBatcher::Batch batch = batcher_->take(lines);
    if (!batch.clean.isEmpty()) emit lines_ready(batch.clean);
    if (batch.progress) emit progress_changed(*batch.progress);
}

}  // namespace tv::packages
