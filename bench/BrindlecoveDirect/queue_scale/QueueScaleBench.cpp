// How the export queue panel scales with the number of jobs: building the
// panel, one job's state change reaching its row, memory per job, and the
// longest main-thread job while a 1,000-file batch joins the queue.
// `name: value` lines; the headline (update cost at 10,000 jobs against 10)
// comes last.
#include <QApplication>
#include <QFont>
#include <QStyleFactory>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

namespace bc::testing {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// statm counts in pages: the first number is the whole address space, the second the resident
// part, so 25,600 resident pages of 4,096 bytes come out as 100 MiB. If the file cannot be read,
// the result is 0.
double rssMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A workspace over fakes whose first export waits at its decode for good, so
// every later job stays queued.
class Bench : public WorkspaceFixture {
public:
    Bench() { start(); }
    ~Bench() override {
        // Both cancels go out while the first export is still held. Opening the gate first would
        // let that job go on before it was told to stop. held_ is null when neither fill nor
        // batchStall has run.
        model->queue().cancelRemaining();
        model->queue().cancel();
        if (held_) held_->open();
        settle();
    }
    // Empty because main constructs Bench itself and calls its methods, with no test runner
    // involved.
    void TestBody() override {}

    std::filesystem::path touch(const std::string& name) {
        const auto path = home() / "in" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    // Only the paths are made up here; no recording is written to disk. The count must be at least
    // 1, since the wait at the end looks at the front job.
    void fill(int count) {
        for (int i = 0; i < count; ++i) {
            ExportRequest request;
            request.source = home() / "in" / ("Recording " + std::to_string(i) + ".wav");
            request.destination = home() / "out" / ("Recording " + std::to_string(i) + "_clean.wav");
            // The gate's key contains the source path, so it catches this one job. It is taken
            // before the enqueue, so the job cannot get past its decode first.
            if (i == 0) held_ = fakes.gates.hold("export-prepare:" + request.source.string());
            model->queue().enqueue(request);
        }
        runFor([&] { return model->queue().jobs().front()->state() == ExportJob::State::preparing; });
    }
    // Several passes, because events handled in one may post more, such as a paint after a layout.
    void events() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }

    struct Figures {
        double buildMs = 0;
        double updateMs = 0;
        double rssPer1000 = 0;
    };
    Figures measure(int count) {
        Figures f;
        const double before = rssMiB();
        fill(count);
        // Read before the panel exists, so the rows' memory stays out of it. Growth at 10,000 jobs
        // is divided by 10; at 10 jobs it would be multiplied by 100, noise included, and main
        // leaves that figure out.
        f.rssPer1000 = (rssMiB() - before) / (count / 1000.0);
        model->desk().setShowQueue(true);
        const auto built = Clock::now();
        auto panel = std::make_unique<exporting::QueuePanel>(model->desk(), model->preview());
        panel->resize(1080, 300);
        panel->show();
        // Inside the timed span, so the build figure includes the layout and painting done in
        // these passes.
        events();
        f.buildMs = msSince(built);
        // The running job's field changes; the queue relays it to the row.
        ExportJob& job = *model->queue().jobs().front();
        // One update is too short to time alone, so the figure is the mean of 400. No events are
        // processed in between: work the row puts off to the event loop is not counted.
        constexpr int kRounds = 400;
        const auto updated = Clock::now();
        for (int i = 0; i < kRounds; ++i) emit job.changed(ExportJob::Field::fraction);
        f.updateMs = msSince(updated) / kRounds;
        return f;
    }

    // Runs the session's batch on the main executor, one job at a time, and
    // gives the longest.
    double batchStall(int files) {
        std::vector<std::filesystem::path> urls;
        for (int i = 0; i < files; ++i) {
            urls.push_back(touch("Take " + std::to_string(i) + ".wav"));
            auto& d = fakes.descriptions[urls.back()];
            d.url = urls.back();
            d.duration = 60;
            d.audioTracks = {MediaTrack{1, "", 1, 48'000}};
        }
        // The opening is run to its end first, so its jobs on the executor cannot count as the
        // batch's stalls.
        model->preview().open(urls);
        runUntilIdle();
        settle();
        fakes.folderPanelAnswer = home() / "batch";
        std::filesystem::create_directories(*fakes.folderPanelAnswer);
        auto panel = std::make_unique<exporting::QueuePanel>(model->desk(), model->preview());
        panel->resize(1080, 300);
        panel->show();
        events();
        held_ = fakes.gates.hold("export-prepare:" + urls.front().string());
        auto batch = model->desk().exportBatch();
        double worst = 0;
        const auto deadline = Clock::now() + std::chrono::minutes(2);
        // The session may not report that it is adding until the executor has run a first job.
        // Without this flag the loop could end on its first pass.
        bool began = false;
        while (Clock::now() < deadline) {
            if (model->desk().isAddingBatch()) began = true;
            if (began && !model->desk().isAddingBatch()) break;
            const auto ran = Clock::now();
            const bool any = executor.runOne();
            if (any) {
                // Events the job posted are handled within its time, as they hold up the same
                // thread.
                QApplication::processEvents();
                worst = std::max(worst, msSince(ran));
            } else {
                // The executor had nothing to run; this pause is not timed and does not count as a
                // stall.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        // Tells when the two-minute deadline cut the batch short; the worst time so far is still
        // returned.
        if (model->queue().jobs().size() < static_cast<std::size_t>(files))
            std::fprintf(stderr, "the batch added %zu of %d jobs\n", model->queue().jobs().size(), files);
        return worst;
    }

private:
    std::shared_ptr<Gate> held_;
};

}  // namespace
}  // namespace bc::testing

int main(int argc, char** argv) {
    // Must come before the QApplication, whose constructor chooses the platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    using bc::testing::Bench;
    double update10 = 0;
    double update10000 = 0;
    {
        // Fonts, styles and first allocations, so the 10-job figures are warm too.
        Bench warmUp;
        warmUp.measure(10);
    }
    for (int count : {10, 1'000, 10'000}) {
        // A new workspace for each count, so no jobs are left over from the previous one.
        Bench bench;
        const auto f = bench.measure(count);
        std::printf("panel build ms at %d jobs: %.2f\n", count, f.buildMs);
        std::printf("state update ms at %d jobs: %.4f\n", count, f.updateMs);
        if (count >= 1'000) std::printf("RSS MiB per 1,000 jobs at %d jobs: %.2f\n", count, f.rssPer1000);
        if (count == 10) update10 = f.updateMs;
        if (count == 10'000) update10000 = f.updateMs;
    }
    {
        Bench bench;
        std::printf("worst main-thread stall ms while a 1,000-file batch is added: %.2f\n", bench.batchStall(1'000));
    }
    // Near 1 means an update costs the same however long the queue is; a cost in proportion to the
    // queue would give about 1,000.
    std::printf("state update cost at 10,000 jobs / at 10: %.2f\n", update10000 / update10);
    return 0;
}
