// How long the window's thread is kept from its events while a recording is
// cleaned for the preview and then exported: the real main window over the
// real workspace model and services, on the Qt main executor, painting every
// change offscreen, as a person would run it with the fast model.
//
//   ui_stall [recording]
//
// Without a recording it makes ten minutes of speech (espeak-ng) over noise
// (sox). A 5 ms timer on the window's thread records how late each tick
// comes, with the thread's own CPU time in the worst one and the time it
// waited, runnable, for a processor (a busy machine's share; the rest of a
// stall without CPU time is the thread blocked). Prints "name: value" lines,
// cleaning_stall_max_ms last (goal <= 50); UI_STALL_LIST=1 lists each tick
// over 15 ms on stderr.
#include "BrindlecoveDirect/App/Components.h"
#include "BrindlecoveDirect/App/SheetViews.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/PrivateHome.h"
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/StandardFolders.h"
#include "Processing/ExportQueue/ExportQueue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using Path = std::filesystem::path;

enum class Phase { idle, cleaning, exporting };

// One tick's lateness and the thread's own CPU time since the previous
// tick: a late tick with little CPU time waited for a processor (a busy
// machine), one with as much CPU time as lateness ran our own work.
struct Tick {
    double late = 0, cpu = 0, queued = 0, at = 0;
};

struct Lateness {
    std::vector<Tick> cleaning, exporting;
    void add(Phase phase, Tick tick) {
        if (phase == Phase::cleaning) cleaning.push_back(tick);
        else if (phase == Phase::exporting) exporting.push_back(tick);
    }
};

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::vector<double> lateOf(const std::vector<Tick>& ticks) {
    std::vector<double> late;
    late.reserve(ticks.size());
    for (const Tick& tick : ticks) late.push_back(tick.late);
    return late;
}

// How long this thread has waited, runnable, for a processor (ms); -1
// where the kernel does not say.
double threadQueuedMs() {
    std::ifstream stat("/proc/thread-self/schedstat");
    double running = 0, waiting = -1e6;
    if (!(stat >> running >> waiting)) return -1;
    return waiting / 1e6;
}

// The worst tick's lateness, and the CPU time the thread itself spent in it.
Tick worstTick(const std::vector<Tick>& ticks) {
    Tick worst{-1, -1, -1, -1};
    for (const Tick& tick : ticks)
        if (tick.late > worst.late) worst = tick;
    return worst;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}


bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Ten minutes of espeak-ng speech over quiet white noise, 48 kHz mono.
bool makeRecording(const Path& folder, const Path& out) {
    const std::string sentence = "The quick brown fox jumps over the lazy dog near the river bank today. ";
    std::string text;
    for (int i = 0; i < 6; ++i) text += sentence;
    const std::string f = folder.string();
    return run("espeak-ng -w '" + f + "/speech.wav' '" + text + "' > /dev/null 2>&1") &&
           run("sox '" + f + "/speech.wav' -r 48000 -c 1 '" + f + "/speech48.wav' repeat 140 trim 0 600 > /dev/null 2>&1") &&
           run("sox -n -r 48000 -c 1 '" + f + "/noise.wav' synth 600 whitenoise vol 0.05 > /dev/null 2>&1") &&
           run("sox -m '" + f + "/speech48.wav' '" + f + "/noise.wav' '" + out.string() + "' > /dev/null 2>&1");
}

}  // namespace

int main(int argc, char** argv) {
    const Path home = bc::bench::privateHome("ui-stall");
    if (home.empty()) return 1;
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The fast model is the stored default: the studio network has no
    // weights in a build, and the window's cleaning is what is measured.
    std::filesystem::create_directories(home / "XDG_CONFIG_HOME" / "brindlecove");
    std::ofstream(home / "XDG_CONFIG_HOME" / "brindlecove" / "preferences.json") << R"({"defaultCleanupModel":"fast"})";

    Path recording = argc >= 2 ? Path(argv[1]) : Path();
    if (recording.empty()) {
        recording = home / "media" / "ten minutes.wav";
        std::filesystem::create_directories(recording.parent_path());
        if (!makeRecording(home, recording)) {
            std::fprintf(stderr, "espeak-ng and sox could not make the recording\n");
            return 1;
        }
    }
    const Path destination = home / "media" / "exported.wav";

    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    int status = 0;
    Lateness lateness;
    double cleaningSeconds = -1, exportingSeconds = -1;
    {
        bc::toolkit::QtMainExecutor executor;
        bc::workspace::WorkspaceServices services = bc::workspace::realWorkspaceServices();
        // The save panel answers at once with the destination.
        services.desk.exportPanel = [destination](bc::exporting::ExportPanelRequest) -> bc::Task<std::optional<Path>> {
            co_return destination;
        };
        bc::Preferences& preferences = services.preferences ? *services.preferences : bc::Preferences::shared();
        bc::window::WindowOptions options;
        options.views = bc::app::sheetViews(executor, preferences);
        options.resources = bc::fs::resourceFolder();
        bc::workspace::WorkspaceModel model(executor, bc::app::makePreviewPlayback(executor), bc::app::makeEnhanceDownloads(executor),
                                 std::move(services));
        bc::window::WorkspaceWindow window(model, options);
        window.show();
        QCoreApplication::processEvents();

        Phase phase = Phase::idle;
        QElapsedTimer clock, phaseClock;
        clock.start();
        qint64 last = clock.nsecsElapsed();
        double lastCpu = threadCpuMs();
        double lastQueued = threadQueuedMs();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(5);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            const double cpu = threadCpuMs();
            const double queued = threadQueuedMs();
            lateness.add(phase, {std::max(0.0, (now - last) / 1e6 - 5.0), cpu - lastCpu, queued - lastQueued,
                                 phaseClock.nsecsElapsed() / 1e9});
            last = now;
            lastCpu = cpu;
            lastQueued = queued;
        });
        probe.start();

        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [&] {
            std::fprintf(stderr, "gave up: the run took longer than 30 minutes\n");
            status = 1;
            QCoreApplication::exit(1);
        });
        deadline.start(30 * 60 * 1000);

        auto watch = [&] {
            if (phase == Phase::cleaning && !model.preview().isPreparing() && model.preview().prepared() && model.playback().ready()) {
                cleaningSeconds = phaseClock.nsecsElapsed() / 1e9;
                phase = Phase::exporting;
                phaseClock.restart();
                model.desk().exportRecording();
            } else if (phase == Phase::cleaning && !model.preview().isPreparing() && model.preview().failure()) {
                std::fprintf(stderr, "cleaning failed: %s\n", model.preview().failure()->c_str());
                status = 1;
                QCoreApplication::exit(1);
            } else if (phase == Phase::exporting && !model.queue().jobs().empty() && !model.queue().hasPendingWork()) {
                exportingSeconds = phaseClock.nsecsElapsed() / 1e9;
                phase = Phase::idle;
                const auto& job = model.queue().jobs().front();
                if (job->state() != bc::ExportJob::State::completed) {
                    std::fprintf(stderr, "the export did not complete\n");
                    status = 1;
                }
                QCoreApplication::exit(status);
            }
        };
        QObject::connect(&model.preview(), &bc::preview::PreviewSession::changed, &window, [&](bc::preview::PreviewSession::Fields) { watch(); });
        QObject::connect(&model.playback(), &bc::playback::PreviewPlayback::changed, &window, [&](auto) { watch(); });
        QObject::connect(&model.queue(), &bc::ExportQueue::changed, &window, [&](bc::ExportQueue::Field) { watch(); });

        phase = Phase::cleaning;
        phaseClock.start();
        model.preview().open({recording});
        application.exec();
        probe.stop();
        model.releaseForQuit();
    }

    std::printf("note: measured on a shared, busy machine unless said otherwise\n");
    std::printf("recording: %s\n", recording.filename().c_str());
    std::printf("cleaning_seconds: %.1f\n", cleaningSeconds);
    std::printf("exporting_seconds: %.1f\n", exportingSeconds);
    std::printf("cleaning_ticks: %zu\n", lateness.cleaning.size());
    std::printf("exporting_ticks: %zu\n", lateness.exporting.size());
    if (std::getenv("UI_STALL_LIST")) {
        for (const auto* ticks : {&lateness.cleaning, &lateness.exporting})
            for (const Tick& tick : *ticks)
                if (tick.late > 15)
                    std::fprintf(stderr, "%s stall %.1f ms (thread cpu %.1f ms, waiting for a cpu %.1f ms) at %.2f s\n",
                                 ticks == &lateness.cleaning ? "cleaning" : "exporting", tick.late, tick.cpu,
                                 tick.queued, tick.at);
    }
    const Tick cleaningWorst = worstTick(lateness.cleaning), exportingWorst = worstTick(lateness.exporting);
    std::printf("exporting_stall_p99_ms: %.1f\n", percentile(lateOf(lateness.exporting), 0.99));
    std::printf("exporting_stall_max_ms: %.1f\n", exportingWorst.late);
    std::printf("exporting_stall_max_thread_cpu_ms: %.1f\n", exportingWorst.cpu);
    std::printf("exporting_stall_max_cpu_wait_ms: %.1f\n", exportingWorst.queued);
    std::printf("cleaning_stall_p99_ms: %.1f\n", percentile(lateOf(lateness.cleaning), 0.99));
    std::printf("cleaning_stall_max_thread_cpu_ms: %.1f\n", cleaningWorst.cpu);
    std::printf("cleaning_stall_max_cpu_wait_ms: %.1f\n", cleaningWorst.queued);
    std::printf("cleaning_stall_max_ms: %.1f\n", cleaningWorst.late);
    std::filesystem::remove_all(home);
    return status;
}
