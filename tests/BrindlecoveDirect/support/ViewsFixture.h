#pragma once
// The sheets over a real workspace model with fake services: a bare window
// hosts each sheet, as the main window does.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QWidget>

#include <fstream>
#include <set>

#include "BrindlecoveDirect/support/WorkspaceFixture.h"

namespace bc::testing {

class ViewsFixture : public WorkspaceFixture {
protected:
    void SetUp() override {
        start();
        window.resize(1080, 730);
    }

    std::filesystem::path file(const std::filesystem::path& relative) {
        const auto path = home() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    MediaDescription& describe(const std::filesystem::path& url, int channels = 1, bool video = false,
                               std::optional<std::string> issue = std::nullopt) {
        auto& d = fakes.descriptions[url];
        d.url = url;
        d.duration = 2;
        d.audioTracks = {MediaTrack{1, "", channels, 48'000}};
        d.hasVideo = video;
        d.videoExportIssue = std::move(issue);
        return d;
    }
    // Opens a recording and lets it reach a ready preview.
    void openReady(const std::filesystem::path& url) {
        model->preview().open({url});
        runUntilIdle();
        ASSERT_TRUE(model->preview().prepared() != nullptr);
    }
    // A queued export with a gate held on its run, so it stays as the test leaves it.
    std::shared_ptr<ExportJob> enqueue(const std::string& name, SpeechModel model = SpeechModel::studio) {
        ExportRequest request;
        request.source = file(name);
        request.destination = home() / "out" / (std::filesystem::path(name).stem().string() + "_clean.wav");
        request.model = model;
        held.push_back(fakes.gates.hold("export-prepare:" + request.source.string()));
        return this->model->queue().enqueue(request);
    }
    // Cancels every export, lets the held runs go and waits for the drain.
    void finishExports() {
        model->queue().cancelRemaining();
        model->queue().cancel();
        for (const auto& gate : held) gate->open();
        runFor([&] { return !model->queue().isRunning(); });
        settle();
    }
    void TearDown() override {
        if (model) finishExports();
    }
    // Processes pending posted events too (widgets update through queued signals only rarely).
    void pump() {
        settle();
        QApplication::processEvents();
    }

    QWidget window;
    std::vector<std::shared_ptr<Gate>> held;
};

// Every enabled control a user could reach is named and in the Tab chain.
inline void expectNamedAndReachable(QWidget* root) {
    root->show();
    QApplication::processEvents();
    std::set<QWidget*> reached;
    QWidget* first = root->nextInFocusChain();
    for (QWidget* w = first; w && !reached.count(w); w = w->nextInFocusChain()) reached.insert(w);
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || !w->isEnabled()) continue;
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w)) continue;
        const QString name = w->accessibleName().isEmpty() ? qobject_cast<QAbstractButton*>(w)
                                                                 ? qobject_cast<QAbstractButton*>(w)->text()
                                                                 : QString()
                                                           : w->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className();
        if (w->focusPolicy() != Qt::NoFocus) {
            EXPECT_TRUE(reached.count(w)) << name.toStdString();
        }
    }
}

}  // namespace bc::testing
