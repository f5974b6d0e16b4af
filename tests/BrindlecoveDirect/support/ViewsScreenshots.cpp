// Screenshots of the export sheets, progress views, queue panel and Settings.
// Each state is posed over a real workspace model with fake services, then
// drawn as the user sees it: a sheet over the dimmed bare window, the panel
// and the banner inside it, Settings on its own.
//
//   views_screenshots FOLDER          writes one PNG per state
//   views_screenshots --check FOLDER  every state's PNG is there and not blank
#include <QApplication>
#include <QDialog>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QCheckBox>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BrindlecoveDirect/Export/BatchExportSheet.h"
#include "BrindlecoveDirect/Export/ExportOptionsSheet.h"
#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Housekeeping/SettingsWindow.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"
#include "platform/errors/Failure.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;
using Kind = models::DownloadState::Phase::Kind;
using Stage = ProcessingProgress::Stage;

// One state's model and window; the gates it holds open again before the
// model goes, so nothing is left waiting.
class Pose : public ViewsFixture {
public:
    // Does the work of SetUp itself, since no test runner calls SetUp or TearDown on a Pose. The
    // downloads hook is stored before start(), which uses it; a phase set this way is there from
    // the model's first step.
    explicit Pose(std::function<void(FakeDownloads&)> downloads = {}) {
        prepareDownloads = std::move(downloads);
        start();
        window.resize(1080, 730);
        window.setAutoFillBackground(true);
    }
    // The order matters: the batch preparation is cancelled first so it adds no more jobs, then
    // the waiting jobs, then the current one. The gates open last, because a job held with
    // heedsCancellation false does not end on cancel() alone.
    ~Pose() override {
        if (model) {
            if (model->desk().batchPreparation()) model->desk().batchPreparation()->cancel();
            model->queue().cancelRemaining();
            model->queue().cancel();
        }
        for (const auto& name : held_) fakes.gates.hold(name)->open();
        settle();
    }
    // Pure virtual in GoogleTest's Test, so a Pose could not be constructed without it.
    void TestBody() override {}

    // Remembers the name for the destructor, so callers may ignore the returned gate.
    std::shared_ptr<Gate> hold(const std::string& name, bool heedsCancellation = true) {
        held_.push_back(name);
        return fakes.gates.hold(name, heedsCancellation);
    }
    // "Episode 13.wav" gives "Exports/Episode 13_clean.wav". The progress callbacks and the
    // planned failures are looked up by this same path, so request and lookup must both come from
    // here.
    std::filesystem::path destination(const std::string& name) const {
        return home() / "Exports" / (std::filesystem::path(name).stem().string() + "_clean.wav");
    }
    // With holdPrepare the job stops at its first gate and stays in preparing once its turn comes;
    // without it the job runs on to the next gate or to its end.
    std::shared_ptr<ExportJob> add(const std::string& name, bool holdPrepare) {
        ExportRequest request;
        request.source = file("Recordings/" + name);
        request.destination = destination(name);
        // Before enqueue, or the job could pass the gate unheld. This gate is named by the full
        // source path, the writing gate by the destination's file name alone.
        if (holdPrepare) hold("export-prepare:" + request.source.string());
        return model->queue().enqueue(request);
    }
    // A running export held at its writing call, at `stage`.
    std::shared_ptr<ExportJob> running(const std::string& name, Stage stage, double fraction,
                                       bool heedsCancellation = true) {
        auto gate = hold("export:" + destination(name).filename().string(), heedsCancellation);
        auto job = add(name, false);
        // The callback is looked up only after the export has reached its writing call.
        runFor([&] { return gate->reached(); });
        ProcessingProgressCallback progress;
        {
            // The callback is copied out under the lock and called after it is released, so the
            // lock is not held while the report is handled.
            std::lock_guard lock(fakes.mutex);
            progress = fakes.exportProgress[destination(name)];
        }
        // The lookup yields an empty callback when none was recorded, and calling that would
        // throw.
        if (progress) progress({stage, fraction});
        // Lets the reported stage reach the model before anyone draws it.
        settle();
        return job;
    }

    using ViewsFixture::describe;
    using ViewsFixture::downloads;
    using ViewsFixture::executor;
    using ViewsFixture::fakes;
    using ViewsFixture::file;
    using ViewsFixture::home;
    using ViewsFixture::model;
    using ViewsFixture::openReady;
    using ViewsFixture::preferences;
    using ViewsFixture::pump;
    using ViewsFixture::runFor;
    using ViewsFixture::runUntilIdle;
    using ViewsFixture::settle;
    using ViewsFixture::window;

private:
    // Names of the gates to open at the end, in the order they were held.
    std::vector<std::string> held_;
};

// Showing a widget can post further layout and paint events, so one round may not be enough; a
// fixed five keeps the wait bounded.
void showAndSettle(QWidget& widget) {
    widget.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// `top` over `under` dimmed, centred along the top edge as a sheet hangs.
QImage over(QWidget& under, QWidget& top, bool centreVertically = false) {
    // Both are shown and laid out before either is grabbed, so the grabs have their final sizes.
    showAndSettle(under);
    showAndSettle(top);
    QImage image = under.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QPainter painter(&image);
    // Black at alpha 90 of 255 darkens the window by about a third and leaves it readable.
    painter.fillRect(image.rect(), QColor(0, 0, 0, 90));
    const QPixmap sheet = top.grab();
    // At a pixel ratio of 1, a sheet 600 wide over the 1080 window starts at (1080 - 600) / 2 =
    // 240.
    const int x = (image.width() - sheet.width() / static_cast<int>(sheet.devicePixelRatio())) / 2;
    const int y = centreVertically ? (image.height() - sheet.height()) / 2 : 0;
    // A top widget higher than the one below it would get a negative y: 400 under 500 gives -50.
    // Clamping to 0 keeps its upper edge in the picture.
    painter.drawPixmap(x, std::max(0, y), sheet);
    return image;
}

// The window with `widget` along its bottom (the panel) or top (the banner).
QImage inside(Pose& pose, QWidget* widget, bool bottom) {
    // The layout hands the widget to the window, which then owns it, so callers pass a plain new.
    // The window takes one layout only: call this once per pose. The window is destroyed before
    // the model of its base fixture, so the widget never outlives what it shows.
    auto* layout = new QVBoxLayout(&pose.window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (bottom) layout->addStretch(1);
    layout->addWidget(widget);
    if (!bottom) layout->addStretch(1);
    showAndSettle(pose.window);
    pose.pump();
    QApplication::processEvents();
    return pose.window.grab().toImage();
}

// The name is also the PNG's file name. The drawing is a function rather than an image, so that
// the check can walk the names without posing anything.
struct Shot {
    std::string name;
    std::function<QImage()> take;
};

// Processing sheet and banner.

QImage processingSheet(Pose& pose) {
    // On the stack although the window is its parent: it goes at the end of this function, after
    // the picture is taken, and leaves the window's children as it goes.
    exporting::ProcessingSheet sheet(pose.model->desk(), pose.model->preview(), std::chrono::system_clock::now() - std::chrono::seconds(74),
                                 &pose.window);
    pose.pump();
    sheet.refresh();
    // After refresh, because the size follows the contents that refresh fills in.
    sheet.adjustSize();
    return over(pose.window, sheet);
}

QImage previewCleaning(bool banner) {
    Pose pose;
    const auto url = pose.file("Recordings/Morning interview.wav");
    pose.describe(url);
    // Held before opening, so the preview stays in its preparing state for as long as the pose
    // lives.
    pose.hold("prepare:" + url.string());
    pose.model->preview().open({url});
    pose.settle();
    if (banner) return inside(pose, new exporting::ProcessingBanner(pose.model->desk(), pose.model->preview(), pose.model->sheets()), false);
    return processingSheet(pose);
}

QImage exportRunning(bool canceling) {
    Pose pose;
    // When canceling, the held export must ignore the cancellation; otherwise it would end at once
    // and the canceling state could not be drawn.
    auto job = pose.running("Episode 12 full take.wav", Stage::enhancing, 0.42, !canceling);
    // Two jobs behind the running one, held at their prepare in case their turn comes.
    pose.add("Episode 13.wav", true);
    pose.add("Episode 14.wav", true);
    if (canceling) {
        pose.model->queue().cancel();
        pose.settle();
    }
    return processingSheet(pose);
}

QImage batchBuilding() {
    Pose pose;
    std::vector<std::filesystem::path> files;
    for (const char* name : {"One.wav", "Two.wav", "Three.wav"}) {
        files.push_back(pose.file(std::string("Recordings/") + name));
        pose.describe(files.back());
    }
    pose.model->preview().open(files);
    pose.runUntilIdle();
    // Held only after the opened files have come to rest, so just the batch is stopped, at the
    // second of its three files.
    pose.hold("describe:" + files[1].string());
    pose.fakes.folderPanelAnswer = pose.home() / "Exports";
    std::filesystem::create_directories(*pose.fakes.folderPanelAnswer);
    auto batch = pose.model->desk().exportBatch();
    pose.runFor([&] { return pose.model->desk().isAddingBatch(); });
    pose.settle();
    QImage image = processingSheet(pose);
    // Only after the picture is taken, since cancelling ends the state being shown.
    batch.cancel();
    return image;
}

// The queue panel, expanded with the state's job on top, or collapsed.

QImage queueWith(State state, bool collapsed = false) {
    // Each case brings the subject to the wanted state, and the wait after the switch confirms
    // that it got there. A case that settled in another state would show up in that wait.
    Pose pose;
    const std::string subject = "Keynote rehearsal, second half.wav";
    std::shared_ptr<ExportJob> job;
    switch (state) {
    case State::queued:
        // This job, held at its prepare, occupies the queue, so the subject behind it stays queued
        // without a gate of its own.
        pose.add("Opening remarks.wav", true);
        job = pose.add(subject, false);
        break;
    case State::preparing: job = pose.add(subject, true); break;
    case State::processing: job = pose.running(subject, Stage::enhancing, 0.35); break;
    case State::polishing: job = pose.running(subject, Stage::polishing, 0.7); break;
    case State::writing: job = pose.running(subject, Stage::writing, 0.9); break;
    case State::canceling:
        // The false keeps the export from heeding the cancel below, so it stays in canceling.
        job = pose.running(subject, Stage::enhancing, 0.5, false);
        pose.model->queue().cancel();
        break;
    case State::completed: job = pose.add(subject, false); break;
    case State::canceled:
        job = pose.add(subject, true);
        // cancel() is meant here for the job under way, so the subject must have begun. Its
        // prepare gate heeds the cancellation, and the job ends as canceled.
        pose.runFor([&] { return job->state() == State::preparing; });
        pose.model->queue().cancel();
        break;
    case State::failed:
        // Planned before the job is added, or the export could finish without failing.
        pose.fakes.exportFailures[pose.destination(subject)] =
            std::make_exception_ptr(Failure("Choose a new output filename."));
        job = pose.add(subject, false);
        break;
    }
    pose.runFor([&] { return job->state() == state; });
    // Added after the wait, so it cannot run ahead of the subject. Held at its prepare, it keeps
    // the queue busy after a subject that has already ended.
    pose.add("Questions from the audience.wav", true);
    pose.settle();
    if (collapsed) pose.model->desk().setShowQueue(false);
    else pose.model->desk().setShowQueue(true);
    auto* panel = new exporting::QueuePanel(pose.model->desk(), pose.model->preview());
    return inside(pose, panel, true);
}

// Export sheets.

QImage exportSheet(int channels, bool video, std::optional<std::string> issue, bool enhance) {
    // The installed phase goes through the constructor so that it is in place before the start,
    // ahead of the choice of Enhance further down. Both branches name the function type because
    // the conditional operator needs a common one.
    Pose pose(enhance ? std::function<void(FakeDownloads&)>([](FakeDownloads& d) { d.setPhase(Kind::installed); })
                      : std::function<void(FakeDownloads&)>());
    const auto url = pose.file(video ? "Recordings/Studio session.mov" : "Recordings/Studio session.wav");
    pose.describe(url, channels, video, issue);
    pose.openReady(url);
    if (!video) pose.model->desk().setAudioFormat("opus");
    if (enhance) {
        // Replaces the Opus set just above, so the Enhance picture is drawn with WAV.
        pose.model->desk().setAudioFormat("wav");
        pose.model->preview().chooseModel(SpeechModel::enhance);
        // Choosing another model can start new preview work, which has to finish before the sheet
        // is drawn.
        pose.runUntilIdle();
    }
    pose.settle();
    exporting::ExportOptionsSheet sheet(pose.model->desk(), pose.model->preview(), &pose.window);
    sheet.refresh();
    return over(pose.window, sheet);
}

QImage batchSheet(int candidates) {
    Pose pose;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < candidates; ++i) {
        files.push_back(pose.file("Recordings/Lecture part " + std::to_string(i + 1) + ".wav"));
        pose.describe(files.back());
    }
    // With 0 candidates nothing is opened, and the sheet is drawn over an empty workspace.
    if (!files.empty()) {
        pose.model->preview().open(files);
        pose.runUntilIdle();
    }
    exporting::BatchExportSheet sheet(pose.model->desk(), pose.model->preview(), &pose.window);
    sheet.refresh();
    return over(pose.window, sheet);
}

// Settings.

enum class SettingsCase { defaults, installed, paused, notificationError, removal };

QImage settings(SettingsCase which) {
    std::function<void(FakeDownloads&)> phase;
    // For the other cases the hook stays empty and the fake downloads keep their own starting
    // phase.
    if (which == SettingsCase::installed || which == SettingsCase::removal)
        phase = [](FakeDownloads& d) { d.setPhase(Kind::installed); };
    if (which == SettingsCase::paused)
        phase = [](FakeDownloads& d) {
            d.setPhase(Kind::paused);
            d.received_ = 212'000'000;
        };
    Pose pose(phase);
    // Set before the toggle is clicked, which is what asks for the permission.
    if (which == SettingsCase::notificationError) pose.fakes.permission = housekeeping::NotificationPermission::refused;
    housekeeping::SettingsHooks hooks;
    // A fixed size keeps the picture independent of what is on the disk.
    hooks.installedSize = [] { return std::int64_t{584'500'000}; };
    housekeeping::SettingsWindow form(pose.model->preview(), pose.model->desk(), pose.model->housekeeping(), pose.preferences, pose.executor, hooks);
    showAndSettle(form);
    if (which == SettingsCase::notificationError) {
        form.notifyToggle()->click();
        // The refusal arrives through the executor, not within the click, so the error has to be
        // waited for.
        pose.runFor([&] { return pose.model->housekeeping().notificationError().has_value(); });
        pose.pump();
    }
    // Sized again because an error text may have changed the form's height.
    form.adjustSize();
    showAndSettle(form);
    if (which == SettingsCase::removal) {
        form.removeEnhanceButton()->click();
        QDialog* confirmation = form.confirmation();
        // The null image returned here is counted as a failed shot by write.
        if (!confirmation) return {};
        confirmation->adjustSize();
        QImage image = over(form, *confirmation, true);
        // Closed while the form still exists, and the events this posts are handled before the
        // form goes.
        confirmation->reject();
        pose.pump();
        return image;
    }
    return form.grab().toImage();
}

std::vector<Shot> shots() {
    std::vector<Shot> all = {
        {"processing-preview-cleaning", [] { return previewCleaning(false); }},
        {"processing-export-running", [] { return exportRunning(false); }},
        {"processing-canceling", [] { return exportRunning(true); }},
        {"processing-batch-building", [] { return batchBuilding(); }},
        {"processing-banner", [] { return previewCleaning(true); }},
    };
    // One picture per state, named by its raw value: a changed raw value also changes the file
    // name that the check looks for.
    for (State state : {State::queued, State::preparing, State::processing, State::polishing, State::writing,
                        State::canceling, State::completed, State::canceled, State::failed})
        all.push_back({"queue-" + std::string(ExportJob::rawValue(state)), [state] { return queueWith(state); }});
    all.push_back({"queue-collapsed", [] { return queueWith(State::processing, true); }});
    const std::string issue("Picture passthrough currently supports H.264 and HEVC video. Choose Audio Only for this file.");
    all.push_back({"export-opus-mono", [] { return exportSheet(1, false, std::nullopt, false); }});
    all.push_back({"export-opus-stereo", [] { return exportSheet(2, false, std::nullopt, false); }});
    all.push_back({"export-video", [] { return exportSheet(2, true, std::nullopt, false); }});
    // Captures the text by value, because the local is gone by the time the shot is taken.
    all.push_back({"export-video-issue", [issue] { return exportSheet(2, true, issue, false); }});
    all.push_back({"export-enhance-caution", [] { return exportSheet(1, false, std::nullopt, true); }});
    all.push_back({"batch-no-candidates", [] { return batchSheet(0); }});
    all.push_back({"batch-candidates", [] { return batchSheet(4); }});
    all.push_back({"settings-defaults", [] { return settings(SettingsCase::defaults); }});
    all.push_back({"settings-enhance-installed", [] { return settings(SettingsCase::installed); }});
    all.push_back({"settings-download-paused", [] { return settings(SettingsCase::paused); }});
    all.push_back({"settings-notification-error", [] { return settings(SettingsCase::notificationError); }});
    all.push_back({"settings-removal-confirmation", [] { return settings(SettingsCase::removal); }});
    return all;
}

// Blank means one flat fill, or nearly: a drawn view has text and edges.
bool looksDrawn(const QImage& image) {
    // A file that is missing or cannot be read loads as a null image and fails here too.
    if (image.isNull() || image.width() < 50 || image.height() < 30) return false;
    // Samples every third pixel both ways, 360 by 244 points for a 1080 by 730 picture. One flat
    // fill gives a single colour; eight are needed to pass.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return colours.size() >= 8;
}

// Draws nothing: it reads only the names of the shots and the files in the folder. All bad ones
// are reported before it returns 1.
int check(const std::filesystem::path& folder) {
    int bad = 0;
    for (const Shot& shot : shots()) {
        const auto path = folder / (shot.name + ".png");
        const QImage image(QString::fromStdString(path.string()));
        if (!looksDrawn(image)) {
            std::fprintf(stderr, "missing or blank: %s\n", path.filename().c_str());
            ++bad;
        }
    }
    return bad == 0 ? 0 : 1;
}

// Each shot builds and ends its own pose, so no state carries over. One that fails is reported and
// the rest are still drawn. A blank picture is not noticed here, only by the check.
int write(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    int bad = 0;
    for (const Shot& shot : shots()) {
        const QImage image = shot.take();
        const auto path = folder / (shot.name + ".png");
        if (image.isNull() || !image.save(QString::fromStdString(path.string()))) {
            std::fprintf(stderr, "could not draw %s\n", shot.name.c_str());
            ++bad;
            continue;
        }
        std::printf("%s %dx%d\n", path.filename().c_str(), image.width(), image.height());
    }
    return bad == 0 ? 0 : 1;
}

}  // namespace
}  // namespace bc::testing

int main(int argc, char** argv) {
    // Must be set before the QApplication is made, which is when Qt picks its platform plugin; no
    // display is needed then.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A named style and font keep the pictures from following the desktop's own settings.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--check") return bc::testing::check(args[1]);
    // A lone "--check" is a usage error, not a folder of that name. Usage errors return 2, failed
    // shots 1.
    if (args.size() == 1 && args[0] != "--check") return bc::testing::write(args[0]);
    std::fprintf(stderr, "usage: views_screenshots [--check] FOLDER\n");
    return 2;
}
