/*
 * Gives tests control over their surroundings: environment variables that are put back, waits that
 * keep Qt's events flowing, cost counters and small file helpers. TempAppDir and ScopedEnv share
 * current() and restore(), which keep an unset variable distinct from an empty one. Overlapping
 * objects for the same variable must end in reverse order, or an older value comes back too early.
 */
#include "support/test_env.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <cstdlib>

namespace tv::test {

void init_test_process() {
    // Must come before any other use of OpenSSL, as the exit handler is decided at its first
    // initialisation.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
namespace {
std::optional<QByteArray> current(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qgetenv(name);
}
void restore(const char* name, const std::optional<QByteArray>& value) {
    if (value) {
        qputenv(name, *value);
    } else {
        qunsetenv(name);
    }
}
}  // namespace

TempAppDir::TempAppDir() : saved_(current("XDG_CONFIG_HOME")) {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.path()));
}

TempAppDir::~TempAppDir() {
    restore("XDG_CONFIG_HOME", saved_);
}

// Keeps the pointer, not a copy, so the name must outlive the object. The old value is saved
// before restore() applies the new one.
ScopedEnv::ScopedEnv(const char* name, std::optional<QByteArray> value)
    : name_(name), saved_(current(name)) {
    restore(name, value);
}

ScopedEnv::~ScopedEnv() {
    restore(name_, saved_);
}

std::string server_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        // Does not stop the test: the caller goes on with an empty string.
        ADD_FAILURE() << name << " is not set: run the tests through scripts/test.sh, which starts "
                      << "the test servers";
        return {};
    }
    return v;
}

bool whole_run() {
    return qgetenv("CI") == "true";
}

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QEventLoop tick;
        QTimer::singleShot(5, &tick, &QEventLoop::quit);
        tick.exec();
        // Nested loops leave deleteLater() calls made outside them pending, so these are delivered
        // by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

qint64 bytes_read_so_far() {
    QFile io("/proc/self/io");
    if (io.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : io.readAll().split('\n')) {
            if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

namespace {
qint64 thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Widened before multiplying, so the product is computed in 64 bits.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
}  // namespace

void ThreadCpuTimer::start() {
    start_ns_ = thread_cpu_ns();
}

// Must run on the thread that called start(), as each thread has its own CPU clock. Part
// milliseconds are dropped: 1999999 ns gives 1.
qint64 ThreadCpuTimer::elapsed() const {
    return (thread_cpu_ns() - start_ns_) / 1000000;
}

// A file that cannot be opened and an empty one both give an empty array.
QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void write_file(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A failed assertion returns from this function only; the calling test continues.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(data), data.size());
}

unsigned file_mode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    // Drops the file type bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
}

}  // namespace tv::test
