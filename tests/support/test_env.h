#pragma once

// Shared helpers for tests: a private application folder per test, and the
// addresses of the test servers that scripts/test_servers.sh started.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace tv::test {

// Called first in a test program. Qt's threads are detached, so a finished
// worker's thread may still be exiting when the process does; if OpenSSL's
// exit handler has already dropped its per-thread key by then, that thread's
// random generator is never freed and the leak checker reports it. Keeping
// OpenSSL's state to the end leaves it reachable instead.
void init_test_process();

// Points XDG_CONFIG_HOME (and so the application folder) at a fresh temporary
// folder for the lifetime of the object.
class TempAppDir {
  public:
    TempAppDir();
    ~TempAppDir();
    TempAppDir(const TempAppDir&) = delete;
    TempAppDir& operator=(const TempAppDir&) = delete;

    QString root() const { return dir_.path(); }
    QString app_dir() const { return dir_.path() + "/tervana"; }

  private:
    QTemporaryDir dir_;
    std::optional<QByteArray> saved_;
};

// Sets or unsets one environment variable until the object goes away.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<QByteArray> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<QByteArray> saved_;
};

// AddressSanitizer keeps freed blocks in quarantine and pads every block, so
// bounds on resident memory hold only without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool MEMORY_SANITIZED = true;
#else
inline constexpr bool MEMORY_SANITIZED = false;
#endif

// How many times slower the sanitizers make code: bounds on the work itself
// (CPU time) are multiplied by it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int SANITIZER_SLOWDOWN = 5;
#else
inline constexpr int SANITIZER_SLOWDOWN = 1;
#endif

// The value of a variable exported by the test servers; the test fails without it.
std::string server_env(const char* name);

// True under the test command (CI=true), where every test server and runner
// the suite relies on must be there.
bool whole_run();

// A test server, runner or privilege the test cannot do without: under the
// test command its absence fails the test with the reason, so the run cannot
// pass without testing what it names; a partial run by hand skips, saying so.
#define TV_NEED(ok, reason)                                   \
    if (ok) {                                                 \
    } else if (::tv::test::whole_run())                       \
        GTEST_FAIL() << reason << " (required when CI=true)"; \
    else                                                      \
        GTEST_SKIP() << reason

// Runs the event loop in short ticks (deferred deletes included) until `done`
// holds or `timeout_ms` pass; true when it held.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 30000);

// A script's reply as the server prints it: each section under its marker
// line.
inline QString sectioned_reply(const QList<QPair<QString, QString>>& sections) {
    QString out;
    for (const auto& [name, body] : sections) {
        out += "##TERVANA-" + name + "\n";
        if (!body.isEmpty()) out += body + "\n";
    }
    return out;
}

// Seconds on the steady clock from `start` to now.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

QByteArray read_file(const QString& path);

// The bytes this process has read through read() and its kin so far
// ("rchar" of /proc/self/io): a bound on work that does not hang on the clock.
qint64 bytes_read_so_far();
void write_file(const QString& path, const QByteArray& data);
unsigned file_mode(const QString& path);  // permission bits, 0 when missing

// Counts the CPU time the calling thread uses, in milliseconds, with the calls
// of QElapsedTimer: a bound on work done on this thread that a loaded machine,
// which only makes the thread wait its turn, does not break. Waits keep the
// wall clock.
class ThreadCpuTimer {
  public:
    void start();
    qint64 elapsed() const;

  private:
    qint64 start_ns_ = 0;
};

}  // namespace tv::test
