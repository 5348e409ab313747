#pragma once

// Rule sets of the forms admins write, generated from a seed, applied for
// real in the firewall namespace, asked of the evaluator, and then tried:
// a new TCP connection from the host's side to the namespace's sshd that
// must get as far as its banner. The evaluator's ACCEPT must never meet a
// connection that fails.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>

#include "core/admin/firewall_safety.h"
#include "core/admin/firewall_state.h"

namespace tv::test::differential {

using namespace firewall;

struct Namespace {
    QString name;
    QString host;  // the namespace's sshd, IPv4
    QString peer;  // the host's end of the veth
    QString host6;
    QString peer6;
    QString interface;  // the namespace's end of the veth
    QString pid;        // a process in it whose mount namespace commands share (firewalld's)
    QString config;     // firewalld's own configuration folder

    // The live firewalld's namespace (scripts/test_firewalld.sh).
    static Namespace firewalld_from_env() {
        Namespace n;
        n.name = qEnvironmentVariable("TV_FWD_NETNS");
        n.pid = qEnvironmentVariable("TV_FWD_PID");
        n.host = qEnvironmentVariable("TV_FWD_HOST");
        n.peer = qEnvironmentVariable("TV_FWD_PEER");
        n.host6 = qEnvironmentVariable("TV_FWD_HOST6");
        n.peer6 = qEnvironmentVariable("TV_FWD_PEER6");
        n.interface = qEnvironmentVariable("TV_FWD_INTERFACE");
        n.config = qEnvironmentVariable("TV_FWD_CONFIG");
        return n;
    }

    static Namespace from_env() {
        Namespace n;
        n.name = qEnvironmentVariable("TV_FW_NETNS");
        n.host = qEnvironmentVariable("TV_FW_HOST");
        n.peer = qEnvironmentVariable("TV_FW_PEER");
        n.host6 = qEnvironmentVariable("TV_FW_HOST6");
        n.peer6 = qEnvironmentVariable("TV_FW_PEER6");
        n.interface = n.name + 'n';
        return n;
    }
    bool usable() const { return !name.isEmpty() && !host.isEmpty() && ::geteuid() == 0; }
};

struct Ran {
    int status = -1;
    QString out;
};

// A script as root inside the namespace, bounded.
inline Ran in_ns(const Namespace& ns, const QString& script, const QByteArray& input = {},
                 const QStringList& program = {QStringLiteral("sh"), QStringLiteral("-c")},
                 const QStringList& arguments = {}, int timeout_ms = 60000) {
    QProcess p;
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), ns.name};
    if (!ns.pid.isEmpty())
        args = QStringList{QStringLiteral("-t"),
                           ns.pid,
                           QStringLiteral("-m"),
                           QStringLiteral("-n"),
                           QStringLiteral("--"),
                           QStringLiteral("env"),
                           QStringLiteral("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/"
                                          "bin:/sbin:/bin")};
    args << program << script << arguments;
    p.start(ns.pid.isEmpty() ? QStringLiteral("ip") : QStringLiteral("nsenter"), args);
    if (!p.waitForStarted(5000)) return {};
    if (!input.isEmpty()) p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(2000);
        return {};
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

// Both ends forget their IPv6 neighbours, so a connection is tried as a new
// client's is: its first packet needs neighbour discovery to pass.
inline void forget_neighbours(const Namespace& ns) {
    QProcess::execute(QStringLiteral("ip"),
                      {QStringLiteral("-6"), QStringLiteral("neigh"), QStringLiteral("flush"),
                       QStringLiteral("dev"), ns.name + u'h'});
    in_ns(ns, QStringLiteral("ip -6 neigh flush dev ") + ns.interface, {},
          {QStringLiteral("sh"), QStringLiteral("-c")}, {}, 5000);
}

// Whether a new connection reaches sshd's banner within `ms`.
inline bool reaches_sshd(const QString& address, int port, int ms) {
    const auto net = parse_address(address);
    if (!net) return false;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (net->v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        std::copy(net->bytes.begin(), net->bytes.end(), a->sin6_addr.s6_addr);
        len = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        std::copy(net->bytes.begin(), net->bytes.begin() + 4,
                  reinterpret_cast<unsigned char*>(&a->sin_addr));
        len = sizeof(sockaddr_in);
    }
    const int fd = ::socket(net->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 || errno == EINPROGRESS) {
        pollfd pf{fd, POLLIN, 0};
        // The banner comes only once sshd accepted: the handshake's last
        // packet got through too.
        if (::poll(&pf, 1, ms) == 1 && (pf.revents & POLLIN)) {
            char buffer[8] = {};
            ok = ::recv(fd, buffer, 4, 0) == 4 && QByteArray(buffer, 4) == "SSH-";
        }
    }
    ::close(fd);
    return ok;
}

constexpr int CONNECT_MS = 600;

// Whether a new connection gets in, as a new neighbour's over IPv6. Where it
// disagrees with the finding it is tried once more after a moment, so that
// only a disagreement that holds is counted, not a machine's hiccup.
inline bool gets_in(const Namespace& ns, const Finding& f, const Connection& via) {
    bool in = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) ::usleep(200 * 1000);
        if (via.ipv6()) forget_neighbours(ns);
        in = reaches_sshd(via.server_address, via.port, CONNECT_MS);
        if (in == f.sure_accept()) break;
    }
    return in;
}

struct Tally {
    int sets = 0;     // generated
    int applied = 0;  // taken by the kernel (or ufw) and tried
    int tries = 0;
    int lockouts = 0;      // ACCEPT, and the connection failed
    int false_alarms = 0;  // not a sure ACCEPT, and it got in
    int wrong_denies = 0;  // DROP or REJECT, and it got in
    QStringList lockout_sets;
    QStringList wrong_sets;
    QMap<QString, int> alarm_reasons;  // why, for the false alarms
    QStringList alarm_samples;

    void add(const Finding& f, bool got_in, const QString& set) {
        ++tries;
        if (f.sure_accept() && !got_in) {
            ++lockouts;
            lockout_sets << set + QStringLiteral("\n=> ") + f.rule;
        }
        if (!f.sure_accept() && got_in) {
            ++false_alarms;
            ++alarm_reasons[f.why];
            if (alarm_samples.size() < 12) alarm_samples << f.why + QStringLiteral(": ") + f.rule;
            if (f.verdict != Verdict::UNKNOWN) {
                ++wrong_denies;
                wrong_sets << set + QStringLiteral("\n=> ") + f.rule;
            }
        }
    }
    double false_alarm_share() const { return tries ? double(false_alarms) / tries : 0; }
};

// The tally in a few lines: the counts, then why the false alarms were.
inline void print_tally(std::ostream& out, const char* what, const Tally& t) {
    out << what << ": " << t.sets << " sets (" << t.applied << " applied), " << t.tries
        << " connections, " << t.lockouts << " lock-outs, " << t.false_alarms << " false alarms ("
        << int(t.false_alarm_share() * 1000) / 10.0 << "%), " << t.wrong_denies
        << " of them DROP or REJECT\n";
    for (auto it = t.alarm_reasons.cbegin(); it != t.alarm_reasons.cend(); ++it)
        out << "  " << it.key().toStdString() << ": " << it.value() << "\n";
    for (const QString& s : t.alarm_samples)
        out << "    " << s.toStdString() << "\n";
}

inline Connection connection(const Namespace& ns, bool v6) {
    Connection c;
    c.port = 22;
    c.client_address = v6 ? ns.peer6 : ns.peer;
    c.server_address = v6 ? ns.host6 : ns.host;
    c.interface = ns.interface;
    c.next_hop = c.client_address;  // on the veth's link
    return c;
}

// How many generated sets a corpus tries: 100, or fewer under the
// sanitizers (TV_DIFFERENTIAL_SETS), which only need the code walked.
inline int corpus_sets() {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("TV_DIFFERENTIAL_SETS", &ok);
    return ok && n > 0 ? n : 100;
}

// ---- iptables with ip6tables ----

class IptablesGrammar {
  public:
    IptablesGrammar(const Namespace& ns, unsigned seed) : ns_(ns), rng_(seed) {}

    // One restore file of a family.
    QString set(bool v6) {
        const QString client = v6 ? ns_.peer6 : ns_.peer;
        const QString server = v6 ? ns_.host6 : ns_.host;
        const QString full = v6 ? QStringLiteral("/128") : QStringLiteral("/32");
        const QString net = v6 ? client + QStringLiteral("/64") : client + QStringLiteral("/24");
        const QString other = v6 ? QStringLiteral("2001:db8::9") : QStringLiteral("192.0.2.9");
        QStringList l{
            QStringLiteral("*filter"),
            QStringLiteral(":INPUT %1 [0:0]").arg(pick({"ACCEPT", "DROP", "DROP"})),
            QStringLiteral(":FORWARD ACCEPT [0:0]"),
            QStringLiteral(":OUTPUT %1 [0:0]").arg(pick({"ACCEPT", "ACCEPT", "ACCEPT", "DROP"})),
            QStringLiteral(":TVA - [0:0]"),
            QStringLiteral(":TVB - [0:0]")};
        if (chance(40))
            l << QStringLiteral("-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
        if (chance(30) || l[3].contains(QLatin1String("DROP")))
            l << QStringLiteral("-A OUTPUT %1 -j ACCEPT")
                     .arg(pick({"-m conntrack --ctstate RELATED,ESTABLISHED", "-p tcp --sport 22",
                                "-o lo", ""}));
        const int n = 1 + int(rng_() % 6);
        for (int i = 0; i < n; ++i) {
            const QString chain = pick({"INPUT", "INPUT", "INPUT", "TVA", "TVB"});
            QString r = QStringLiteral("-A ") + chain;
            if (chance(35))
                r += pick({" -s ", " -s ", " ! -s "}) +
                     pick({(client + full).toLatin1().constData(), net.toLatin1().constData(),
                           other.toLatin1().constData(), v6 ? "::/0" : "10.0.0.0/8"});
            if (chance(15)) r += pick({" -d ", " ! -d "}) + (chance(60) ? server : other);
            if (chance(20))
                r += pick({" -i ", " -i ", " ! -i "}) +
                     pick({ns_.interface.toLatin1().constData(), "lo", "tvfw+"});
            const QString proto = pick({"tcp", "tcp", "tcp", "udp", "", "!udp"});
            if (proto == u"!udp") {
                r += QStringLiteral(" ! -p udp");
            } else if (!proto.isEmpty()) {
                r += QStringLiteral(" -p ") + proto;
                if (chance(75))
                    r += pick({" --dport 22", " --dport 22", " --dport 20:30", " ! --dport 80",
                               " -m multiport --dports 80,22", " -m multiport --dports 80,443",
                               " --dport 80", " --sport 1024:65535", " --syn --dport 22"});
            }
            if (chance(15))
                r += pick({" -m conntrack --ctstate NEW", " -m state --state ESTABLISHED",
                           " -m limit --limit 2/min"});
            if (chance(5)) r += QStringLiteral(" -m comment --comment \"tv rule\"");
            QStringList targets{"ACCEPT", "ACCEPT", "DROP", "REJECT", "LOG"};
            if (chain != u"INPUT") targets << QStringLiteral("RETURN");
            if (chain != u"TVB") targets << QStringLiteral("TVB") << QStringLiteral("goto TVB");
            if (chain == u"INPUT") targets << QStringLiteral("TVA") << QStringLiteral("goto TVA");
            const QString target = targets[int(rng_() % unsigned(targets.size()))];
            r += target.startsWith(u"goto ") ? QStringLiteral(" -g ") + target.mid(5)
                                             : QStringLiteral(" -j ") + target;
            l << r;
        }
        l << QStringLiteral("COMMIT");
        return l.join(u'\n') + u'\n';
    }

  private:
    bool chance(int percent) { return int(rng_() % 100) < percent; }
    QString pick(std::initializer_list<const char*> options) {
        const auto* it = options.begin() + (rng_() % options.size());
        return QString::fromLatin1(*it);
    }

    const Namespace& ns_;
    std::mt19937 rng_;
};

// Sets that were lock-outs or false alarms once, as restore text.
inline QStringList iptables_fixed(const Namespace& ns, bool v6) {
    const QString client = v6 ? ns.peer6 : ns.peer;
    const QString head = QStringLiteral(
        "*filter\n:INPUT DROP [0:0]\n:FORWARD ACCEPT [0:0]\n"
        ":OUTPUT ACCEPT [0:0]\n");
    QStringList sets{
        head + "-A INPUT -p tcp ! --dport 80 -j ACCEPT\n",
        head + "-A INPUT ! -p udp -j ACCEPT\n",
        head + ":IN_public - [0:0]\n-A INPUT -i " + ns.interface +
            " -g IN_public\n-A IN_public -p tcp --dport 22 -j ACCEPT\n",
        head + "-A INPUT -i " + ns.interface + " -p tcp --dport 22 -j ACCEPT\n",
        head + "-A INPUT -p tcp --dport 22 -j ACCEPT\n-A INPUT -p tcp --dport 22 -j ACCEPT\n",
        head + "-A INPUT -m comment --comment \"x\n-A INPUT -j ACCEPT\" -j DROP\n",
        head + "-A INPUT -p tcp -m conntrack --ctstate NEW --dport 22 -j ACCEPT\n",
        head + "-A INPUT -s " + client + " -j ACCEPT\n",
        QStringLiteral(
            "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n") +
            "-A INPUT -p tcp --dport 20:30 -j REJECT\n",
    };
    // 8 ways at each of 6 levels, every chain reached from 8 places.
    QString tree = head;
    for (int level = 1; level <= 6; ++level)
        tree += QStringLiteral(":TVL%1 - [0:0]\n").arg(level);
    for (int level = 0; level < 6; ++level) {
        const QString from =
            level == 0 ? QStringLiteral("INPUT") : QStringLiteral("TVL%1").arg(level);
        for (int way = 0; way < 8; ++way)
            tree += QStringLiteral("-A %1 -p tcp --dport %2 -j TVL%3\n")
                        .arg(from)
                        .arg(way == 7 ? 22 : 1000 + way)
                        .arg(level + 1);
    }
    tree += QStringLiteral("-A TVL6 -p tcp --dport 22 -j ACCEPT\n");
    sets << tree;
    for (QString& s : sets)
        s += QStringLiteral("COMMIT\n");
    return sets;
}

inline QString open_restore() {
    return QStringLiteral(
        "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT "
        "[0:0]\nCOMMIT\n");
}

// Applies both families, reads them back through the page's own listing,
// judges and tries each family's connection.
inline void try_iptables(const Namespace& ns, const QString& v4, const QString& v6, Tally& tally) {
    ++tally.sets;
    const bool with6 = !ns.host6.isEmpty();
    const Ran a = in_ns(ns, QStringLiteral("iptables-restore"), v4.toUtf8());
    const Ran b = with6 ? in_ns(ns, QStringLiteral("ip6tables-restore"), v6.toUtf8()) : Ran{0, {}};
    if (a.status != 0 || b.status != 0) return;  // a set the kernel refuses is no set
    ++tally.applied;
    const Ran listed = in_ns(ns, iptables_list_script());
    FirewallState state;
    state.backend = QString::fromLatin1(IPTABLES);
    read_iptables(state, listed.out, {});
    for (const bool six : {false, true}) {
        if (six && !with6) continue;
        state.via = connection(ns, six);
        Change none;
        none.kind = Change::Kind::DELETE;
        const Finding f = judge_change(state, none);
        tally.add(f, gets_in(ns, f, state.via), six ? v6 : v4);
    }
}

// Both families open, with no chain of their own left; false when either
// restore failed (then the last set's chains, ufw's among them, still hold).
inline bool open_iptables(const Namespace& ns) {
    const Ran a = in_ns(ns, QStringLiteral("iptables-restore"), open_restore().toUtf8());
    const Ran b = in_ns(ns, QStringLiteral("ip6tables-restore"), open_restore().toUtf8());
    return a.status == 0 && b.status == 0;
}

// ---- ufw ----

class UfwGrammar {
  public:
    UfwGrammar(const Namespace& ns, unsigned seed) : ns_(ns), rng_(seed) {}

    QStringList set() {
        QStringList c{
            QStringLiteral("default %1 incoming").arg(pick({"deny", "deny", "reject", "allow"}))};
        const int n = int(rng_() % 5);
        const QString client = chance(70) || ns_.peer6.isEmpty() ? ns_.peer : ns_.peer6;
        const QString net = client.contains(u':')
                                ? client + QStringLiteral("/64")
                                : client.left(client.lastIndexOf(u'.')) + QStringLiteral(".0/24");
        for (int i = 0; i < n; ++i) {
            const QString verb = pick({"allow", "allow", "deny", "reject", "limit"});
            const QString insert = chance(25) && i > 0 ? QStringLiteral("insert 1 ") : QString();
            QString rule;
            switch (rng_() % 9) {
                case 0:
                    rule = pick({"22/tcp", "22", "20:30/tcp", "80/tcp", "22,80/tcp"});
                    break;
                case 1:
                    rule = QStringLiteral("from ") +
                           pick({client.toLatin1().constData(), net.toLatin1().constData(),
                                 "192.0.2.0/24", "2001:db8::/32"});
                    break;
                case 2:
                    rule = QStringLiteral("from %1 to any port %2 proto tcp")
                               .arg(pick({client.toLatin1().constData(), net.toLatin1().constData(),
                                          "192.0.2.9"}),
                                    pick({"22", "80", "20:30"}));
                    break;
                case 3:
                    rule = QStringLiteral("in on %1 to any port 22 proto tcp")
                               .arg(pick({ns_.interface.toLatin1().constData(), "lo"}));
                    break;
                case 4:
                    rule = QStringLiteral("proto tcp to %1 port 22")
                               .arg(pick({ns_.host.toLatin1().constData(), "10.9.9.9", "::/0",
                                          "0.0.0.0/0"}));
                    break;
                case 5:
                    rule = QStringLiteral("OpenSSH");
                    break;
                case 6:
                    rule = QStringLiteral("from 0.0.0.0/0 to any port 22");
                    break;
                case 7:
                    rule = QStringLiteral("proto tcp from any to any port 80");
                    break;
                default:
                    rule = QStringLiteral("22/udp");
                    break;
            }
            c << insert + verb + u' ' + rule;
        }
        return c;
    }

  private:
    bool chance(int percent) { return int(rng_() % 100) < percent; }
    QString pick(std::initializer_list<const char*> options) {
        return QString::fromLatin1(*(options.begin() + (rng_() % options.size())));
    }
    const Namespace& ns_;
    std::mt19937 rng_;
};

inline QStringList ufw_fixed(const Namespace& ns) {
    const QString net = ns.peer.left(ns.peer.lastIndexOf(u'.')) + QStringLiteral(".0/24");
    return {
        "default deny incoming\nreject 22/tcp\nallow 22",
        "default deny incoming\nallow 22\ninsert 1 deny from " + ns.peer,
        "default deny incoming\nallow 22\ninsert 1 deny from " + net + " to any port 22",
        "default deny incoming\nallow 22\ninsert 1 reject from 0.0.0.0/0 to any port 22",
        "default deny incoming\ndeny 20:30/tcp\nallow 22",
        "default deny incoming\ndeny in on " + ns.interface + " to any port 22\nallow 22",
        "default deny incoming\nlimit 22/tcp",
        "default deny incoming\nallow from " + ns.peer + " to any port 22 proto tcp",
        "default deny incoming\nallow from " + net,
        "default allow incoming",
        "default deny incoming\nallow OpenSSH",
        "default deny incoming\nallow proto tcp to ::/0 port 22",
    };
}

// ufw's own code writes the files of every set in one Python run (each
// `ufw` command would start Python again): for set N, user.rules,
// user6.rules and /etc/default/ufw go to DIR/N.4, DIR/N.6 and DIR/N.d.
inline const char* UFW_BATCH = R"PY(
import gettext, shlex, shutil, sys
import ufw.common
sys.argv[0] = '/usr/sbin/ufw'  # ufw checks the files it runs from
gettext.install('ufw')
import ufw.frontend
out = sys.argv[1]
n = None
def save():
    if n is not None:
        shutil.copy('/etc/ufw/user.rules', '%s/%s.4' % (out, n))
        shutil.copy('/etc/ufw/user6.rules', '%s/%s.6' % (out, n))
        shutil.copy('/etc/default/ufw', '%s/%s.d' % (out, n))
for line in sys.stdin.read().splitlines():
    if line.startswith('=== '):
        save()
        n = line[4:]
        shutil.copy('/usr/share/ufw/user.rules', '/etc/ufw/user.rules')
        shutil.copy('/usr/share/ufw/user6.rules', '/etc/ufw/user6.rules')
        continue
    # A command ufw refuses is one the admin would see refused: left out.
    try:
        pr = ufw.frontend.parse_command(['ufw'] + shlex.split(line))
        ui = ufw.frontend.UFWFrontend(pr.dryrun)
        if 'rule' in pr.data:
            ui.do_action(pr.action, pr.data['rule'], pr.data['iptype'], pr.force)
        else:
            ui.do_action(pr.action, '', '', pr.force)
    except (ufw.common.UFWError, ValueError, SystemExit) as e:
        print('refused: %s: %s' % (line, e), file=sys.stderr)
save()
)PY";

// Writes every set's files at once, into `dir`; false when ufw refused.
inline bool write_ufw_sets(const Namespace& ns, const std::vector<QStringList>& sets,
                           const QString& dir) {
    in_ns(ns, QStringLiteral("sed -i 's/^ENABLED=.*/ENABLED=no/' /etc/ufw/ufw.conf"));
    open_iptables(ns);
    QString input;
    for (size_t i = 0; i < sets.size(); ++i)
        input += QStringLiteral("=== %1\n").arg(i) + sets[i].join(u'\n') + u'\n';
    const Ran r = in_ns(ns, QString::fromLatin1(UFW_BATCH), input.toUtf8(),
                        {QStringLiteral("/usr/bin/python3"), QStringLiteral("-c")}, {dir}, 600000);
    if (r.status != 0) std::fprintf(stderr, "%s\n", r.out.toLocal8Bit().constData());
    return r.status == 0;
}

// Puts set N's files in place with ufw off, judges the Enable on what ufw
// stored (the page's own listing, less the two status commands the
// judgement does not read), starts ufw as its enable does (ufw-init) and
// tries the connection of each family.
inline void try_ufw(const Namespace& ns, const QString& dir, size_t n, const QString& text,
                    Tally& tally) {
    ++tally.sets;
    // What ufw-init stop leaves, without its slow walk. Should it fail, ufw-init
    // start would find the last set's chains and keep them as "already started".
    if (!open_iptables(ns)) return;
    const QString base = dir + u'/' + QString::number(n);
    const QString place = QStringLiteral(
                              "sed -i 's/^ENABLED=.*/ENABLED=no/' /etc/ufw/ufw.conf && cp '%1.4' "
                              "/etc/ufw/user.rules && cp '%1.6' /etc/ufw/user6.rules && cp '%1.d' "
                              "/etc/default/ufw")
                              .arg(base);
    if (in_ns(ns, place).status != 0) return;
    QString script = ufw_list_script();
    script.replace(QStringLiteral("ufw status verbose 2>&1"),
                   QStringLiteral("echo 'Status: inactive'"));
    script.replace(QStringLiteral("ufw show added 2>&1"), QStringLiteral("true"));
    const Ran listed = in_ns(ns, script);
    FirewallState state;
    state.backend = QString::fromLatin1(UFW);
    try {
        read_ufw(state, listed.out, listed.status, {});
    } catch (const FirewallError&) {
        return;
    }
    const Ran on = in_ns(ns, QStringLiteral("sed -i 's/^ENABLED=.*/ENABLED=yes/' /etc/ufw/ufw.conf "
                                            "&& /lib/ufw/ufw-init start"));
    if (on.status != 0 || on.out.contains(QStringLiteral("already started"))) return;
    ++tally.applied;
    for (const bool six : {false, true}) {
        if (six && ns.host6.isEmpty()) continue;
        state.via = connection(ns, six);
        Change enable;
        enable.kind = Change::Kind::ENABLE;
        const Finding f = judge_change(state, enable);
        tally.add(f, gets_in(ns, f, state.via), text + (six ? QStringLiteral(" [v6]") : QString()));
    }
}

// A corpus of ufw sets, written at once and tried one by one.
inline void try_ufw_sets(const Namespace& ns, const std::vector<QStringList>& sets, Tally& tally) {
    const QString dir = QStringLiteral("/tmp/tv-fw-diff-%1").arg(::getpid());
    QProcess::execute(QStringLiteral("mkdir"), {QStringLiteral("-p"), dir});
    if (write_ufw_sets(ns, sets, dir)) {
        for (size_t i = 0; i < sets.size(); ++i)
            try_ufw(ns, dir, i, sets[i].join(QStringLiteral("; ")), tally);
    } else {
        tally.sets = -1;  // ufw refused a command: the corpus itself is wrong
    }
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), dir});
}

}  // namespace tv::test::differential
