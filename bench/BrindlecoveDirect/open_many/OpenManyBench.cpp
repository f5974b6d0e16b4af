// How long a second launch's hand-over of many paths keeps the window from
// its events: the real shell (window, menus, model and services) on the Qt
// main executor, offscreen, serving the real single-instance socket; another
// thread sends the message as a second launch does. A 100 ms timer on the
// window's thread records the longest gap between its ticks, and every
// event's handling is timed: the longest turn of the event loop. Then the
// time from sending until every path is in the session and its sidebar.
// The largest count runs a second time with the batch sheet open over one
// recording (the sheet counts the session's files on every change).
//
//   open_many [count...]     (10000 50000 100000 without arguments)
//
// `name: value` lines per count; the goal is a longest turn under 100 ms
// (no tick more than 100 ms late). OPEN_MANY_LIST=1 lists each turn over
// 15 ms on stderr, with the thread's own CPU time in it (less than the turn:
// the thread waited for a processor on a busy machine).
#include "BrindlecoveDirect/App/Components.h"
#include "BrindlecoveDirect/App/SheetViews.h"
#include "BrindlecoveDirect/App/Shell.h"
#include "BrindlecoveDirect/App/SingleInstance.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/PrivateHome.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "BrindlecoveDirect/Window/Sidebar.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/desktop/Preferences.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <time.h>
#include <utility>
#include <vector>

namespace {

using Path = std::filesystem::path;

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Times each event the loop hands out (the outermost dispatch only: events
// sent from inside a handler are part of its turn).
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (depth_++ > 0) {
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        // Named before: the event may delete its receiver.
        const char* name = receiver->metaObject()->className();
        const int type = static_cast<int>(event->type());
        const double cpu = threadCpuMs();
        QElapsedTimer timer;
        timer.start();
        const bool handled = QApplication::notify(receiver, event);
        --depth_;
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (measuring) longestTurnMs = std::max(longestTurnMs, ms);
        if (measuring && listing_ && ms > 15)
            std::fprintf(stderr, "turn %.1f ms (thread cpu %.1f ms): event %d to %s\n", ms, threadCpuMs() - cpu, type, name);
        return handled;
    }
    bool measuring = false;
    double longestTurnMs = 0;

private:
    int depth_ = 0;
    const bool listing_ = std::getenv("OPEN_MANY_LIST") != nullptr;
};

std::vector<Path> selection(int count) {
    std::vector<Path> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) paths.emplace_back("/home/someone/Recordings/take " + std::to_string(i) + ".wav");
    return paths;
}

struct Figures {
    double longestGapMs = 0, longestTurnMs = 0, listedMs = -1, handOverMs = -1;
    bool ok = false;
};

Figures measure(TimedApplication& application, const Path& home, int count, bool batchSheet) {
    Figures figures;
    bc::toolkit::QtMainExecutor executor;
    bc::workspace::WorkspaceServices services = bc::workspace::realWorkspaceServices();
    bc::Preferences& preferences = services.preferences ? *services.preferences : bc::Preferences::shared();
    bc::app::ShellOptions options;
    options.views = bc::app::sheetViews(executor, preferences);
    options.resources = BRINDLECOVE_SOURCE_DIR "/resources";
    auto shell = std::make_unique<bc::app::Shell>(executor, bc::app::makePreviewPlayback(executor),
                                                  bc::app::makeEnhanceDownloads(executor), std::move(services), options);
    shell->show();
    const Path socket = home / ("instance-" + std::to_string(count) + ".socket");
    bc::app::InstanceServer server;
    if (!server.listen(socket)) {
        std::fprintf(stderr, "open_many: cannot listen: %s\n", server.errorText().c_str());
        return figures;
    }
    server.onOpen = [&shell](std::vector<Path> paths) { shell->openFiles(std::move(paths)); };
    std::size_t expected = static_cast<std::size_t>(count);
    if (batchSheet) {
        shell->openFiles({"/home/someone/first take.wav"});
        shell->model().desk().showBatchSheet();
        ++expected;
    }
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

    const auto paths = selection(count);
    const auto& session = shell->model().preview();
    const bc::window::SidebarModel& sidebar = *shell->window().sidebarModel();
    QElapsedTimer clock;
    qint64 lastTick = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(100);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        figures.longestGapMs = std::max(figures.longestGapMs, static_cast<double>(now - lastTick) / 1e6);
        lastTick = now;
    });
    // Listed: in the session and in the sidebar; the loop runs on a while
    // after it, for the view's own layout of the new rows.
    QObject::connect(&session, &bc::preview::PreviewSession::changed, &shell->window(),
                     [&](bc::preview::PreviewSession::Fields fields) {
                         if (figures.listedMs >= 0 || !fields.has(bc::preview::PreviewSession::Field::files)) return;
                         if (session.files().size() != expected) return;
                         QTimer::singleShot(0, &shell->window(), [&] {
                             if (sidebar.fileCount() < expected || figures.listedMs >= 0) return;
                             figures.listedMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
                             QTimer::singleShot(1000, &application, [] { QCoreApplication::exit(0); });
                         });
                     });
    std::atomic<bool> acknowledged{false};
    std::atomic<qint64> handOverNs{-1};
    std::thread launch;
    QTimer::singleShot(300, &application, [&] {
        application.measuring = true;
        clock.start();
        lastTick = 0;
        ticks.start();
        launch = std::thread([&] {
            acknowledged = bc::app::forwardToRunningInstance(socket, paths) == bc::app::HandOver::acknowledged;
            handOverNs = clock.nsecsElapsed();
        });
    });
    QTimer::singleShot(120000, &application, [] {
        std::fprintf(stderr, "open_many: gave up after two minutes\n");
        QCoreApplication::exit(1);
    });
    const int status = application.exec();
    application.measuring = false;
    ticks.stop();
    if (launch.joinable()) launch.join();
    figures.longestTurnMs = std::exchange(application.longestTurnMs, 0);
    figures.handOverMs = static_cast<double>(handOverNs.load()) / 1e6;
    figures.ok = status == 0 && acknowledged && session.files().size() == expected;
    server.onOpen = nullptr;
    shell->model().releaseForQuit();
    shell.reset();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const Path home = bc::bench::privateHome("open-many");
    if (home.empty()) return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    TimedApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {10000, 50000, 100000};
    int status = 0;
    const auto report = [&](int count, bool batchSheet) {
        const Figures figures = measure(application, home, count, batchSheet);
        const std::string name = "handover_" + std::to_string(count) + (batchSheet ? "_batch_sheet" : "");
        if (!figures.ok) {
            std::fprintf(stderr, "open_many: the hand-over of %d paths did not end listed\n", count);
            status = 1;
        }
        std::printf("%s_acknowledged_ms: %.1f\n", name.c_str(), figures.handOverMs);
        std::printf("%s_listed_ms: %.1f\n", name.c_str(), figures.listedMs);
        std::printf("%s_longest_tick_gap_ms: %.1f (ticks every 100)\n", name.c_str(), figures.longestGapMs);
        std::printf("%s_longest_turn_ms: %.1f (goal < 100)\n", name.c_str(), figures.longestTurnMs);
    };
    for (const int count : counts) report(count, false);
    report(*std::max_element(counts.begin(), counts.end()), true);
    std::filesystem::remove_all(home);
    return status;
}
