// SPDX-License-Identifier: MIT
// Start-up time of the console to its shown window, and the memory of the shown window. Each run is a
// fresh process that starts the console as main() does (QApplication, then the application object
// and its modal dialog) and closes the dialog as soon as its first frame has been drawn.
#include "BenchSupport.h"
#include "ConsoleFixture.h"

#include "window/Test_DRAVApp.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QTimer>
#include <QWindow>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. RunChild passes it to posix_spawn so that the
// child inherits the parent's environment.
extern char** environ;

namespace {

// Marks a process started by RunChild. main looks for it before any option parsing, so the parser
// never meets it and the help does not list it.
constexpr const char* kChildFlag = "--child";

// Notes when the console's window is exposed and first painted, then ends the dialog as Esc would.
class ShownWatcher : public QObject {
public:
    // Installed on the application, so it sees the events of all objects in the window thread. The
    // tests against 0 keep the first time of each kind; later events leave it alone.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Expose events go to the QWindow and not to the widget. Qt also sends one when a window
        // stops being visible, hence the check of isExposed().
        if (event->type() == QEvent::Expose && exposedNs == 0) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && window->isExposed())
                exposedNs = bench::MonotonicNs();
        } else if (event->type() == QEvent::Paint && paintedNs == 0 && watched->isWidgetType()) {
            // Paints of child widgets fail this cast and are passed over. The event arrives before
            // the dialog has drawn itself, so this time marks the start of painting, not its end.
            if (auto* dialog = qobject_cast<CTest_DRAVDlg*>(watched)) {
                paintedNs = bench::MonotonicNs();
                // Runs once the paint pass has finished and the frame has been handed to the screen.
                QTimer::singleShot(0, dialog, [this, dialog] {
                    // Taken before the widgets are counted, so that the walk over the children
                    // does not add to the start-up time.
                    doneNs = bench::MonotonicNs();
                    for (const QWidget* child : dialog->findChildren<QWidget*>())
                        if (child->isVisible())
                            ++visibleControls;
                    // Ends the modal loop, which lets InitInstance return in ChildMain. The call
                    // goes through QDialog, where reject() is public; as it is virtual, an
                    // override would still run.
                    static_cast<QDialog*>(dialog)->reject(); // as Esc does
                });
            }
        }
        return false;
    }
    // Zero stands for "not seen yet" in all three times, both for the filter and for the code that
    // reads them afterwards.
    std::uint64_t exposedNs = 0;
    std::uint64_t paintedNs = 0;
    std::uint64_t doneNs = 0;
    int visibleControls = 0;
};

// Runs in the fresh process and reports through a single line on standard output. The order of its
// fields has to match the extraction in RunChild.
int ChildMain(int argc, char** argv)
{
    const std::uint64_t startNs = bench::MonotonicNs();
    // As main() of the console does.
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Test_DRAV"));
    QApplication::setApplicationVersion(QStringLiteral(DRAV_VERSION));
    QIcon icon;
    for (int size : {16, 32, 48})
        icon.addFile(QStringLiteral(":/icons/test_drav_%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);
    const std::uint64_t appNs = bench::MonotonicNs();

    ShownWatcher watcher;
    // Must be in place before InitInstance, since the first expose and paint happen inside that
    // call.
    app.installEventFilter(&watcher);
    BoxRecorder boxes; // a box at start-up would be a fault; it is counted, not shown
    CTest_DRAVApp theApp;
    // Blocks in the dialog's modal loop until the watcher rejects it, so the times are final when
    // the next line prints them.
    theApp.InitInstance();

    // The times go out as raw clock values, not differences: the monotonic clock is shared by all
    // processes of the system, so the parent can subtract its own launch time from them.
    std::printf("STARTUP %llu %llu %llu %llu %llu %d %ld %lld\n", static_cast<unsigned long long>(startNs),
                static_cast<unsigned long long>(appNs), static_cast<unsigned long long>(watcher.exposedNs),
                static_cast<unsigned long long>(watcher.paintedNs), static_cast<unsigned long long>(watcher.doneNs),
                watcher.visibleControls, bench::StatusKb("VmHWM"), static_cast<long long>(boxes.boxes.size()));
    // If the dialog closed without having been painted there is nothing to measure, and the parent
    // treats the run as failed.
    return watcher.doneNs != 0 ? 0 : 1;
}

struct Run {
    double launchToShownMs = 0; // from before the process is spawned
    double appToShownMs = 0;    // from before QApplication is constructed
    double exposedMs = 0;       // from before QApplication to the window's first expose
    double qappMs = 0;          // constructing QApplication and setting name, version and icon
    int controls = 0;
    long hwmKb = 0;
    long long boxes = 0;
};

// Starts this same program with the child flag, collects its output through a pipe and turns the
// times into milliseconds. On failure it returns false and leaves run as it was.
bool RunChild(const char* self, Run& run)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe. The actions are carried out
    // in the order they are added.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* arguments[] = {const_cast<char*>(self), const_cast<char*>(kChildFlag), nullptr};
    pid_t pid = 0;
    const std::uint64_t launchNs = bench::MonotonicNs();
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, arguments, environ);
    // The parent's copy of the write end is closed right after this. While it stayed open, the
    // read loop below would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns the error number itself instead of setting errno, so any value but 0
    // means that no child was started.
    if (spawned != 0) {
        ::close(fds[0]);
        return false;
    }
    std::string output;
    char buffer[4096];
    ssize_t got;
    // Reads to the end before waiting for the child: a child blocked on a full pipe could not
    // exit, and waiting first would then hang both.
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, std::size_t(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // Searched for, not expected at the start, so other text printed before the line does no harm.
    const std::size_t at = output.find("STARTUP ");
    if (at == std::string::npos || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "start-up child failed: %s\n", output.c_str());
        return false;
    }
    // Skips the 8 characters of the tag and its space, which leaves only numbers for the stream.
    std::istringstream fields(output.substr(at + 8));
    unsigned long long startNs = 0, appNs = 0, exposedNs = 0, paintedNs = 0, doneNs = 0;
    fields >> startNs >> appNs >> exposedNs >> paintedNs >> doneNs >> run.controls >> run.hwmKb >> run.boxes;
    run.launchToShownMs = double(doneNs - launchNs) / 1e6;
    run.appToShownMs = double(doneNs - startNs) / 1e6;
    // The times are unsigned, so without this test a missing expose would wrap round to a huge
    // duration instead of showing as 0.
    run.exposedMs = exposedNs ? double(exposedNs - startNs) / 1e6 : 0.0;
    run.qappMs = double(appNs - startNs) / 1e6;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bench::UseOffscreenPlatform();
    // Comes before the parent creates any application object, so the child's QApplication is the
    // first in its process and its construction is measured in full.
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0)
        return ChildMain(argc, argv);

    int runs = 9;
    {
        // Only to read the options: the start-ups measured are those of the child processes.
        QCoreApplication app(argc, argv);
        QCommandLineParser parser;
        parser.setApplicationDescription(
            QStringLiteral("Start-up of the console to its shown window, in fresh processes."));
        parser.addHelpOption();
        const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Processes started (at least 1)."),
                                            QStringLiteral("N"), QStringLiteral("9"));
        parser.addOption(runsOption);
        parser.process(app);
        runs = int(std::max(bench::NumberOption(parser, runsOption), 1LL));
    }
    char self[4096];
    // The link names the running program whatever the current directory or argv[0] is. readlink
    // adds no terminator, so one byte is kept back for it.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return 1;
    self[length] = '\0';

    std::printf("Start-up to the shown main window, %d fresh processes (QT_QPA_PLATFORM=%s)\n", runs,
                std::getenv("QT_QPA_PLATFORM"));
    std::printf("%5s %18s %20s %16s %10s %10s\n", "run", "launch -> shown", "QApplication -> shown", "-> exposed",
                "controls", "VmHWM");
    std::vector<double> launch, inProcess, exposed, qapp, hwm;
    int controls = 0;
    long long boxes = 0;
    for (int i = 0; i < runs; ++i) {
        Run run;
        // One failed child ends the whole benchmark, so the medians cover either all the runs
        // asked for or none.
        if (!RunChild(self, run))
            return 1;
        std::printf("%5d %15.1f ms %17.1f ms %13.1f ms %10d %7ld kB\n", i + 1, run.launchToShownMs, run.appToShownMs,
                    run.exposedMs, run.controls, run.hwmKb);
        launch.push_back(run.launchToShownMs);
        inProcess.push_back(run.appToShownMs);
        exposed.push_back(run.exposedMs);
        qapp.push_back(run.qappMs);
        hwm.push_back(double(run.hwmKb));
        // The widget count is that of the last run, while the message boxes add up over all runs,
        // so a box in a single run is enough to fail the check at the end.
        controls = run.controls;
        boxes += run.boxes;
    }
    // Percentiles 0 and 100 are the fastest and the slowest run.
    std::printf("median: launch -> shown %.1f ms, QApplication -> shown %.1f ms (min %.1f, max %.1f); VmHWM %.0f kB; "
                "message boxes at start-up: %lld\n",
                bench::Median(launch), bench::Median(inProcess), bench::Percentile(inProcess, 0),
                bench::Percentile(inProcess, 100), bench::Median(hwm), boxes);

    const std::string of = " (median of " + std::to_string(runs) + ")";
    bench::PrintFigure("startup", "QApplication -> window shown and painted" + of,
                       bench::Format("%.1f ms", bench::Median(inProcess)));
    bench::PrintFigure("startup", "process launch -> window shown and painted" + of,
                       bench::Format("%.1f ms", bench::Median(launch)));
    bench::PrintFigure("startup", "QApplication -> window exposed" + of,
                       bench::Format("%.1f ms", bench::Median(exposed)));
    bench::PrintFigure("startup", "of which QApplication and the application icon" + of,
                       bench::Format("%.1f ms", bench::Median(qapp)));
    bench::PrintFigure("startup", "visible widgets in the shown window", std::to_string(controls));
    bench::PrintFigure("startup", "VmHWM of the shown window" + of,
                       bench::Format("%.1f MiB", bench::Median(hwm) / 1024.0));
    bench::PrintFigure("startup", "message boxes at start-up", std::to_string(boxes), "0", bench::Verdict(boxes == 0));
    // Only message boxes decide the exit code here; the times are printed without a limit or
    // verdict.
    return boxes == 0 ? 0 : 1;
}
