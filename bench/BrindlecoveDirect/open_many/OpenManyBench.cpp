// How long PreviewSession::open takes for a large selection (a file
// manager's "Open With" on a folder, or a second launch's message): 20,000
// paths into an empty session, the same again spelled otherwise (all
// duplicates), 20,000 more into a session of 20,000, and the same three with
// the real window listening (its sidebar rebuilds once per call), then the
// window's next turn of the event loop. Medians of 3, `name: value` lines;
// the goal is under 100 ms for 20,000 paths (another count: the first
// argument).
#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "BrindlecoveDirect/App/SheetViews.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

namespace bc::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Path = std::filesystem::path;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench : public WorkspaceFixture {
public:
    Bench() { start(); }
    void TestBody() override {}
    using WorkspaceFixture::executor;
    using WorkspaceFixture::model;
    using WorkspaceFixture::preferences;
};

std::vector<Path> selection(const std::string& folder, int count, bool otherSpelling) {
    std::vector<Path> paths;
    paths.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string name = "take " + std::to_string(i) + ".wav";
        paths.emplace_back(otherSpelling ? "/home/someone/" + folder + "/../" + folder + "/./" + name
                                         : "/home/someone/" + folder + "/" + name);
    }
    return paths;
}

struct Figures {
    double fresh, duplicates, grown, nextTurn = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Figures measure(bool withWindow, int count) {
    std::vector<double> fresh, duplicates, grown, nextTurn;
    for (int round = 0; round < 3; ++round) {
        Bench bench;
        std::unique_ptr<window::WorkspaceWindow> window;
        if (withWindow) {
            window::WindowOptions options;
            options.views = app::sheetViews(bench.executor, bench.preferences);
            options.resources = BRINDLECOVE_SOURCE_DIR "/resources";
            window = std::make_unique<window::WorkspaceWindow>(*bench.model, options);
            window->show();
            QCoreApplication::processEvents();
        }
        auto& session = bench.model->preview();
        const auto first = selection("Recordings", count, false);
        auto started = Clock::now();
        session.open(first);
        fresh.push_back(msSince(started));
        started = Clock::now();
        QCoreApplication::processEvents();
        nextTurn.push_back(msSince(started));
        const auto again = selection("Recordings", count, true);
        started = Clock::now();
        session.open(again);
        duplicates.push_back(msSince(started));
        const auto more = selection("More", count, false);
        started = Clock::now();
        session.open(more);
        grown.push_back(msSince(started));
        QCoreApplication::processEvents();
        if (session.files().size() != static_cast<std::size_t>(2 * count)) {
            std::fprintf(stderr, "open_many: %zu files in the session, not %d\n", session.files().size(), 2 * count);
            std::exit(1);
        }
        bench.model->preview().removeFromSession(first.front());
        window.reset();
    }
    return {median(fresh), median(duplicates), median(grown), median(nextTurn)};
}

}  // namespace
}  // namespace bc::testing

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    // Another count may be given (to compare with a slower opening).
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const auto session = bc::testing::measure(false, count);
    std::printf("session_open_%d_ms: %.1f\n", count, session.fresh);
    std::printf("session_open_%d_duplicates_ms: %.1f\n", count, session.duplicates);
    std::printf("session_open_%d_more_into_%d_ms: %.1f\n", count, count, session.grown);
    const auto window = bc::testing::measure(true, count);
    std::printf("window_open_%d_ms: %.1f\n", count, window.fresh);
    std::printf("window_next_event_loop_turn_ms: %.1f\n", window.nextTurn);
    std::printf("window_open_%d_duplicates_ms: %.1f\n", count, window.duplicates);
    std::printf("window_open_%d_more_into_%d_ms: %.1f\n", count, count, window.grown);
    std::printf("open_%d_ms: %.1f (goal < 100 for 20000)\n", count, window.fresh);
    return 0;
}
