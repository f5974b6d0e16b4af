// How fast the window appears and shows a recording, against peers measured
// in the same run: a bare QMainWindow's first paint, and ffprobe counting
// the frames of the same recording.
//
//   window_timing [recording.wav]
//
// Without a display it runs itself under its own Xvfb. Each measurement runs
// in a fresh process, with the application's style and font; the first
// paints are medians of seven runs each. Without a
// recording it makes a one-hour 48 kHz stereo WAV with sox. Besides the
// goals it prints how long the media service's preparation takes by itself
// and when the window's model gets the prepared recording, so the window's
// own share of the open shows. Prints "name: value" lines,
// open_to_waveform_ratio last.
#include "BrindlecoveDirect/App/Components.h"
#include "BrindlecoveDirect/App/SheetViews.h"
#include "BrindlecoveDirect/App/Shell.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/Preview/Timeline.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/StandardFolders.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QStyleFactory>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Reports the first paint of `target` after `clock` started.
class PaintWatch : public QObject {
public:
    PaintWatch(QWidget* target, QElapsedTimer& clock, std::function<void(double)> done)
        : target_(target), clock_(clock), done_(std::move(done)) {
        target->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_ && event->type() == QEvent::Paint && done_) {
            auto done = std::exchange(done_, {});
            const double ms = clock_.nsecsElapsed() / 1e6;
            QTimer::singleShot(0, [done, ms] { done(ms); });
        }
        return false;
    }

private:
    QWidget* target_;
    QElapsedTimer& clock_;
    std::function<void(double)> done_;
};

// The media service's preparation alone, off any window: decoding into the
// 48 kHz copy, its fingerprint and its peaks.
int measurePrepare(const std::string& file) {
    const bc::workspace::WorkspaceServices services = bc::workspace::realWorkspaceServices();
    QElapsedTimer clock;
    clock.start();
    auto prepared = services.preview.prepare(file, std::nullopt, [] {});
    const double ms = clock.nsecsElapsed() / 1e6;
    prepared.reset();
    std::printf("%.3f\n", ms);
    return 0;
}

int measure(const std::string& mode, const std::string& file, int argc, char** argv) {
    if (mode == "--prepare") return measurePrepare(file);
    QElapsedTimer clock;
    clock.start();
    QApplication application(argc, argv);
    // The application's look, for the bare window as well.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    double result = -1, prepared = -1;
    auto finish = [&](double ms) {
        result = ms;
        QCoreApplication::exit(0);
    };
    if (mode == "--bare") {
        QMainWindow window;
        window.setCentralWidget(new QLabel(QStringLiteral("Brindlecove")));
        window.resize(1080, 730);
        PaintWatch watch(&window, clock, finish);
        window.show();
        application.exec();
    } else {
        bc::toolkit::QtMainExecutor executor;
        bc::workspace::WorkspaceServices services = bc::workspace::realWorkspaceServices();
        bc::app::ShellOptions options;
        options.resources = bc::fs::resourceFolder();
        options.quitGrace = std::chrono::minutes(2);
        bc::Preferences& preferences = services.preferences ? *services.preferences : bc::Preferences::shared();
        options.views = bc::app::sheetViews(executor, preferences);
        bc::app::Shell shell(executor, bc::app::makePreviewPlayback(executor), bc::app::makeEnhanceDownloads(executor),
                             std::move(services), options);
        std::unique_ptr<PaintWatch> watch;
        if (mode == "--window") {
            watch = std::make_unique<PaintWatch>(&shell.window(), clock, finish);
            shell.show();
        } else {
            shell.show();
            QCoreApplication::processEvents();
            clock.restart();
            QWidget* waveform = shell.window().detail()->waveform();
            // The waveform's first paint with the recording's bars. The
            // waveform comes from the preparation, before any cleaning: the
            // cleaning that starts after it (fast, the stored default) runs
            // on workers and is not waited for; it is cancelled as the
            // program's own quit does, so no work outlives the run.
            auto quit = [&](double ms) {
                result = ms;
                shell.terminateRequested();
            };
            QObject::connect(&shell.model().preview(), &bc::preview::PreviewSession::changed, waveform, [&, waveform, quit] {
                if (shell.model().preview().prepared() && !watch) {
                    prepared = clock.nsecsElapsed() / 1e6;
                    watch = std::make_unique<PaintWatch>(waveform, clock, quit);
                }
            });
            shell.openFiles({file});
            QTimer::singleShot(120000, [&] { QCoreApplication::exit(1); });
        }
        application.exec();
    }
    if (mode == "--open") std::printf("%.3f ", prepared);
    std::printf("%.3f\n", result);
    return result < 0 ? 1 : 0;
}

// The figures a child run prints, -1 for each missing one.
std::vector<double> child(const std::string& self, const std::string& mode, const std::string& file, std::size_t count = 1) {
    std::vector<double> values(count, -1);
    const std::string command = "'" + self + "' " + mode + " '" + file + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return values;
    for (double& value : values)
        if (std::fscanf(pipe, "%lf", &value) != 1) break;
    ::pclose(pipe);
    return values;
}

constexpr int kPaintRuns = 7;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double timed(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc >= 2 && std::string(argv[1]).rfind("--", 0) == 0) {
        return measure(argv[1], argc >= 3 ? argv[2] : "", 1, argv);
    }
    if (!std::getenv("DISPLAY") && !std::getenv("BRINDLECOVE_BENCH_UNDER_XVFB")) {
        ::setenv("BRINDLECOVE_BENCH_UNDER_XVFB", "1", 1);
        std::string command = "xvfb-run -a -s '-screen 0 1280x800x24 -noreset' '" + self + "'";
        for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    // A private home for this run: preferences, caches, runtime folder.
    char scratch[] = "/tmp/window-timing-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const std::string home = scratch;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const std::string folder = home + "/" + variable;
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ::setenv(variable, folder.c_str(), 1);
    }
    ::setenv("BRINDLECOVE_AUDIO_OUTPUT", "null", 1);
    // The fast model is the stored default, as a person with this build
    // would have it: the studio network has no weights in a build.
    std::filesystem::create_directories(home + "/XDG_CONFIG_HOME/brindlecove");
    std::ofstream(home + "/XDG_CONFIG_HOME/brindlecove/preferences.json") << R"({"defaultCleanupModel":"fast"})";
    std::string file = argc >= 2 ? argv[1] : "";
    if (file.empty()) {
        file = home + "/hour.wav";
        const std::string make = "sox -n -r 48000 -c 2 -b 16 '" + file +
                                 "' synth 3600 pinknoise vol 0.2 synth 3600 sine amod 3 50 > /dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "sox could not make the recording\n");
            return 1;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("note: measured on a shared, busy machine; compare the ratios\n");
    // First paints are short against a machine's noise: the median of
    // several runs of each, taken in turn.
    std::vector<double> bares, windows;
    for (int run = 0; run < kPaintRuns; ++run) {
        bares.push_back(child(self, "--bare", "")[0]);
        windows.push_back(child(self, "--window", "")[0]);
    }
    const double bare = median(bares);
    const double window = median(windows);
    std::printf("bare_first_paint_ms: %.1f\n", bare);
    std::printf("first_paint_ms: %.1f\n", window);
    std::printf("first_paint_ratio: %.2f\n", bare > 0 ? window / bare : -1.0);
    const double probe = timed("ffprobe -v error -count_frames -select_streams a:0 -show_entries stream=nb_read_frames -of csv=p=0 '" +
                               file + "' > /dev/null");
    std::printf("ffprobe_read_ms: %.1f\n", probe);
    std::printf("prepare_only_ms: %.1f\n", child(self, "--prepare", file)[0]);
    const std::vector<double> opened = child(self, "--open", file, 2);
    const double open = opened[1];
    std::printf("open_to_prepared_ms: %.1f\n", opened[0]);
    std::printf("open_to_waveform_ms: %.1f\n", open);
    std::printf("open_to_waveform_ratio: %.2f\n", probe > 0 && open > 0 ? open / probe : -1.0);
    std::filesystem::remove_all(home);
    return 0;
}
