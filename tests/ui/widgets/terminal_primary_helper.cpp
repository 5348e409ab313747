// A second X client for the primary-selection tests: "print" writes out the
// primary selection it reads; "own TEXT" owns TEXT as the primary selection
// until it is killed, or for 15 s at most.

#include <QApplication>
#include <QClipboard>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() == 2 && args[1] == "print") {
        std::printf("PRIMARY<<%s>>\n",
                    QApplication::clipboard()->text(QClipboard::Selection).toUtf8().constData());
        return 0;
    }
    if (args.size() == 3 && args[1] == "own") {
        QApplication::clipboard()->setText(args[2], QClipboard::Selection);
        std::printf("READY\n");
        std::fflush(stdout);
        QTimer::singleShot(15000, &app, &QCoreApplication::quit);
        return QApplication::exec();
    }
    std::fprintf(stderr, "usage: %s print | own TEXT\n", argv[0]);
    return 2;
}
