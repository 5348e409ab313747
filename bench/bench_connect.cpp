// From connect_to to the tab's home page showing its first live sample,
// through the workspace itself on the offscreen platform, against a loopback
// sshd whose host key is trusted beforehand. Prints each run and the median.
//
//   bench_connect HOST PORT USER KEY HOST_KEY_PUB [RUNS]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "support/bench_login.h"
#include "ui/session/home_screen.h"
#include "ui/widgets/small_widgets.h"
#include "ui/workspace/main_workspace.h"

int main(int argc, char** argv) {
    // Set before QApplication is built, because Qt chooses its platform plugin in that
    // constructor. A value from the caller's environment is overwritten.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER KEY HOST_KEY_PUB [RUNS]\n", argv[0]);
        return 2;
    }
    // A throwaway home keeps the run away from the user's own configuration. QTemporaryDir deletes
    // it when main returns, so it is declared ahead of everything that may use it.
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    qputenv("HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    const int runs = argc > 6 ? std::atoi(argv[6]) : 15;

    if (!tv::bench::trust_host_key(argv)) return 2;

    tv::Vault vault(tv::Vault::generate_key());
    tv::MainWorkspace ws(vault);
    ws.resize(1280, 800);
    ws.show();
    tv::Connection c = tv::bench::key_login("bench", argv);
    ws.store().upsert(c);

    std::vector<double> ms;
    std::vector<double> tab_ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        clock.start();
        ws.connect_to(*ws.store().get(c.id));
        bool shown = false;
        // -1 means no tab has been seen yet. Only the first pass that finds one stores the time.
        qint64 opened = -1;
        // The loop polls: processEvents returns as soon as nothing is pending, or after about 5 ms
        // of work.
        while (!shown && clock.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (tv::SessionTab* tab = ws.tab_for(c.id)) {
                if (opened < 0) opened = clock.elapsed();
                // The card counts as live once its text is no longer the dash.
                shown =
                    tab->page_as<tv::HomeScreen>("home")->cpu_card()->value_label()->text() != "—";
            }
        }
        if (!shown) {
            std::fprintf(stderr, "run %d: no sample within 30 s\n", i);
            return 1;
        }
        ms.push_back(clock.elapsed());
        tab_ms.push_back(opened);
        std::printf("run %d: %.0f ms (tab open after %lld ms)\n", i, ms.back(), opened);
        // Without this the next run would find this run's tab under the same id.
        ws._close_tab_for(c.id);
        QCoreApplication::processEvents();
    }
    std::sort(ms.begin(), ms.end());
    std::sort(tab_ms.begin(), tab_ms.end());
    // The middle element after sorting: 15 runs give index 7, the eighth smallest, while 4 runs
    // give index 2, the upper of the two middle values.
    std::printf("connect to open tab: median %.0f ms\n", tab_ms[tab_ms.size() / 2]);
    std::printf("connect to first live sample: median %.0f ms (min %.0f, max %.0f, %d runs)\n",
                ms[ms.size() / 2], ms.front(), ms.back(), runs);
    return 0;
}
