/*
 * Runs a Python script as a loopback HTTP or HTTPS server and reads back the requests it logs. The
 * constructor starts the process and takes the port from its output; a port of 0 means the server
 * is not running. The log lies in the object's own temporary directory, so requests have to be
 * read while the object lives. For HTTPS, a TestCa is made first and its certificate and key paths
 * are passed to the script.
 */
#include "support/capture_server.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tv::test {

namespace {

// A program that cannot start also ends in the timeout branch, since waitForFinished() returns
// false for it. The exit code counts only after a normal exit.
bool run_openssl(const QString& dir, const QStringList& args) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// The order matters: the extension file is read by the last command, and the CA's key must exist
// before it can sign the server's request. The && chain stops at the first failure, and the bare
// file names resolve against `dir`, the working directory.
TestCa TestCa::make(const QString& dir) {
    QFile ext(dir + "/server.ext");
    if (!ext.open(QIODevice::WriteOnly)) return {};
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    ext.close();
    // With -nodes the keys are written unencrypted, so openssl does not stop to ask for a
    // passphrase.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const bool ok = run_openssl(dir, QStringList{"req", "-x509"} + ec +
                                         QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days",
                                                     "2", "-subj", "/CN=Tervana test CA"}) &&
                    run_openssl(dir, QStringList{"req"} + ec +
                                         QStringList{"-keyout", "server.key", "-out", "server.csr",
                                                     "-subj", "/CN=127.0.0.1"}) &&
                    run_openssl(dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem",
                                      "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
                                      "-days", "2", "-extfile", "server.ext"});
    if (!ok) return {};
    return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

QString CapturedRequest::header(const QString& name) const {
    for (const auto& [k, v] : headers) {
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return {};
}

CaptureServer::CaptureServer(const TestCa* ca) : https_(ca != nullptr) {
    QStringList args = {TV_CAPTURE_SERVER_SCRIPT, "--log", dir_.path() + "/requests.jsonl"};
    if (ca) args << "--cert" << ca->server_cert << "--key" << ca->server_key;
    process_.start(TV_PYTHON3, args);
    if (!process_.waitForStarted(5000)) return;
    // The port is the first line; bounded so a broken interpreter cannot hang a test.
    QByteArray line;
    // At most 150 waits of 100 ms, about 15 s. Output may arrive in pieces, so it is gathered
    // until a line end shows up.
    for (int i = 0; i < 150 && !line.contains('\n'); ++i) {
        process_.waitForReadyRead(100);
        line += process_.readAllStandardOutput();
    }
    // Text that is not a number gives 0, which running() reports as false.
    port_ = line.trimmed().toInt();
}

CaptureServer::~CaptureServer() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

QString CaptureServer::url(const QString& path) const {
    // The path goes in last, so a "%20" in it is not taken for a place marker.
    return QString("%1://127.0.0.1:%2%3").arg(https_ ? "https" : "http").arg(port_).arg(path);
}

// A log that cannot be opened gives an empty list, the same as no requests.
std::vector<CapturedRequest> read_requests(const QString& log_path) {
    std::vector<CapturedRequest> out;
    QFile f(log_path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        // A line that is not valid JSON still adds an entry, with empty fields.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        CapturedRequest r;
        r.method = o["method"].toString();
        r.path = o["path"].toString();
        // Headers are kept as a list of pairs, so repeated names and their order survive.
        for (const auto& h : o["headers"].toArray()) {
            r.headers.append({h.toArray().at(0).toString(), h.toArray().at(1).toString()});
        }
        r.body = QByteArray::fromBase64(o["body"].toString().toLatin1());
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<CapturedRequest> CaptureServer::requests() const {
    return read_requests(dir_.path() + "/requests.jsonl");
}

}  // namespace tv::test
