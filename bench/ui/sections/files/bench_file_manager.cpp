// The file manager's window at size: a 10,000-entry folder filled and sorted
// in a pane, and the largest event-loop gap while the page moves 1 GiB, then
// 10,000 files of 4 KB, each way over the test sshd, with the number of strip
// updates a second.
//
//   bench_file_manager [pane|small]     (after sourcing the test servers' env;
//   "pane": only the pane; "small": the pane and the small files)

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/files/sftp_ops.h"
#include "support/test_session.h"
#include "ui/sections/files/file_manager_screen.h"
#include "ui/sections/files/file_pane.h"

using namespace tv;
using namespace tv::files;

namespace {

// A folder of `n` entries held in memory, so only the pane's own work counts.
class WideBackend final : public FileBackend {
  public:
    // Every tenth entry is a folder. The factor 7919 shares no divisor with 10,000, so the numbers
    // come out shuffled but distinct: i = 1 gives file-7919 and i = 2 gives file-5838.
    explicit WideBackend(int n) {
        for (int i = 0; i < n; ++i) {
            RemoteEntry e;
            e.name = (i % 10 == 0 ? "Dir-" : "file-") + QString::number((i * 7919) % n);
            e.raw_name = e.name.toStdString();
            e.is_dir = i % 10 == 0;
            // Octal modes with the file type in them: a folder with rwxr-xr-x, or a regular file
            // with rw-r--r--.
            e.mode = e.is_dir ? 040755 : 0100644;
            e.size = static_cast<uint64_t>(i) * 37;
            e.mtime = 1.7e9 + i;
            entries_.push_back(e);
        }
        sort_entries(entries_);
    }
    QString home() override { return "/wide"; }
    // Hands out a copy of the same entries whatever the path, with no disk or network behind it.
    std::vector<RemoteEntry> list_dir(const QString&) override { return entries_; }
    QString join(const QString& p, const QString& n) const override { return p + "/" + n; }
    QString parent(const QString&) const override { return "/"; }
    Crumbs split(const QString& p) const override { return Crumbs{qMakePair(p, p)}; }
    void mkdir(const QString&) override {}
    void remove_many(const Targets&) override {}
    void rename(const QString&, const QString&) override {}
    void chmod(const QString&, uint32_t, bool) override {}
    bool exists(const QString&) override { return false; }

  private:
    std::vector<RemoteEntry> entries_;
};

double ms_since(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Runs the event loop until `done` holds or the time is up. It does not say which, so a caller
// that needs to know must check again. `processEvents` returns when nothing is pending, so the
// loop polls without sleeping and adds no pause of its own to the measured gaps.
void spin(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeout_ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Largest gap between the ticks of a 5 ms timer, and how often the label's
// text changed, sampled on those ticks.
struct Gaps {
    // The timer can tick only while the event loop is free, so work that blocks it for 50 ms shows
    // up as a gap of about 50. The normal 5 ms between ticks counts too, so an idle loop does not
    // read zero.
    double max_ms = 0;
    int label_changes = 0;
    QString seen;
    QElapsedTimer last;
    QTimer timer;
    explicit Gaps(const QLabel* label) {
        timer.setInterval(5);
        // The slot keeps `this` and the label's pointer, so the object must stay where it is and
        // the label must outlive it.
        QObject::connect(&timer, &QTimer::timeout, [this, label] {
            max_ms = std::max(max_ms, ms_since(last));
            last.restart();
            // Changes are seen only at ticks: two within one interval count as one, and text
            // already on the label at the first tick counts as a change.
            if (label->text() != seen) {
                seen = label->text();
                ++label_changes;
            }
        });
        // Started before the timer, so the first tick has a valid time to measure from.
        last.start();
        timer.start();
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this when the application object is made, so it has to be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (const char* v : {"TV_SSH_PORT", "TV_TEST_DIR", "TV_USER_NOPASSWD"}) {
        if (!std::getenv(v)) {
            std::fprintf(stderr, "%s is not set: source the test servers' env first\n", v);
            return 2;
        }
    }

    {
        // The block ends the pane's life before the transfers start, so its 10,000 rows do not
        // weigh on their figures.
        FilePane pane("wide", std::make_shared<WideBackend>(10000), "local");
        pane.resize(700, 600);
        pane.show();
        QElapsedTimer t;
        t.start();
        pane.navigate("/wide");
        // Rows in the tree mark the end of the listing; `first` covers everything from `navigate`
        // up to that point.
        spin([&] { return pane.tree()->topLevelItemCount() > 0; }, 10000);
        const double first = ms_since(t);
        std::vector<double> fills;
        for (int i = 0; i < 6; ++i) {
            t.restart();
            // The value flips each time, so every call after the first is a real change.
            pane.set_show_hidden(i % 2 == 0);  // refills from the stored entries
            fills.push_back(ms_since(t));
        }
        std::sort(fills.begin(), fills.end());
        t.restart();
        // `repaint` paints before it returns, where `update` would only queue the work and the
        // timer would miss it.
        pane.tree()->viewport()->repaint();
        std::printf(
            "pane, 10,000 entries: listed and shown %.1f ms; fill and sort median %.1f ms "
            "(target 100 ms); first paint %.1f ms\n",
            first, fills[fills.size() / 2], ms_since(t));
    }

    const std::string only = argc > 1 ? argv[1] : "";
    if (only == "pane") return 0;
    const std::string user = std::getenv("TV_USER_NOPASSWD");
    const std::string base = std::string(std::getenv("TV_TEST_DIR")) + "/home/" + user +
                             "/bench-fm-" + std::to_string(::getpid());
    QTemporaryDir local;
    const QString big = local.path() + "/big.bin";
    const QString tree = local.path() + "/tree";
    if (std::system(("mkdir -p '" + base + "/down' '" + base + "/down-small' && chown -R " + user +
                     ": '" + base + "'")
                        .c_str()) != 0)
        return 1;
    // Made before any timing. Random bytes cannot be compressed, so the figure reflects all of the
    // 1 GiB.
    if (only != "small" &&
        std::system(("head -c 1073741824 /dev/urandom > '" + big.toStdString() + "'").c_str()) != 0)
        return 1;
    for (int d = 0; d < 100; ++d) {
        const QString dir = tree + "/d" + QString::number(d);
        QDir().mkpath(dir);
        for (int f = 0; f < 100; ++f) {
            QFile file(dir + "/f" + QString::number(f));
            if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, 's')) != 4096)
                return 1;
        }
    }
    auto session = test::session_for("TV_USER_NOPASSWD");
    FileManagerScreen page;
    page.resize(1400, 900);
    page.show();
    page.set_session(session);
    FilePane& remote = *page.remote_pane();
    // Waits for the pane to settle in its first folder before sending it to the benchmark's own.
    spin([&] { return !remote.current_path().isEmpty(); }, 10000);
    remote.navigate(QString::fromStdString(base));
    spin([&] { return remote.current_path() == QString::fromStdString(base); }, 10000);

    struct Run {
        const char* what;
        bool up;
        QString path;      // what is sent
        const char* into;  // the local folder of a download, under base
    };
    // The order matters: each download fetches what the upload before it left under `base`, so a
    // download cannot run alone.
    std::vector<Run> runs;
    if (only != "small") {
        runs.push_back({"1 GiB upload", true, big, ""});
        runs.push_back(
            {"1 GiB download", false, QString::fromStdString(base + "/big.bin"), "/down"});
    }
    runs.push_back({"10,000 x 4 KB upload", true, tree, ""});
    runs.push_back(
        {"10,000 x 4 KB download", false, QString::fromStdString(base + "/tree"), "/down-small"});
    for (const Run& r : runs) {
        if (!r.up) {
            // The test server's home is on this machine, so a local pane can open a folder under
            // `base`. The wait makes sure the pane is there before the download starts.
            page.local_pane()->navigate(QString::fromStdString(base + r.into));
            spin([&] { return page.local_pane()->current_path().endsWith(r.into); }, 10000);
        }
        // Set up before the transfer starts, so an early end is still counted.
        QSignalSpy ended(&page, &FileManagerScreen::transfer_ended);
        // New for each run, so one transfer's largest gap does not carry over into the next.
        Gaps gaps(page.transfer_label());
        QElapsedTimer t;
        t.start();
        if (r.up) {
            page.upload({r.path});
        } else {
            page.download({r.path});
        }
        // Gives up after 300 seconds; the line below is then printed with the time spent so far.
        spin([&] { return ended.count() > 0; }, 300000);
        const double secs = ms_since(t) / 1000;
        std::printf(
            "%s through the page: %.2f s, largest event-loop gap %.1f ms (target 40 ms), %.1f "
            "label updates a second\n",
            r.what, secs, gaps.max_ms, gaps.label_changes / secs);
    }
    // `diff -r` compares names and bytes: first the uploaded tree with the source, then the
    // downloaded one. The 1 GiB file is not part of this check.
    const bool same =
        std::system(("diff -r '" + tree.toStdString() + "' '" + base + "/tree' && diff -r '" +
                     tree.toStdString() + "' '" + base + "/down-small/tree'")
                        .c_str()) == 0;
    std::printf("small files arrived whole both ways: %s\n", same ? "yes" : "NO");
    // The page lets go of the session before the folder it was showing is removed.
    page.set_session(nullptr);
    std::system(("rm -rf '" + base + "'").c_str());
    return same ? 0 : 1;
}
