#pragma once
// A workspace model over fakes with what the export, drain and housekeeping
// tests share: recordings on disk, their descriptions, a ready selection,
// batches into a folder, and runs that finish before the queue drains.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BrindlecoveDirect/support/WorkspaceFixture.h"

namespace bc::testing {

class ExportFixture : public WorkspaceFixture {
protected:
    std::filesystem::path file(const std::filesystem::path& relative) {
        const auto path = home() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    MediaDescription& describe(const std::filesystem::path& url, std::vector<MediaTrack> tracks, bool video = false,
                               std::optional<std::string> issue = std::nullopt, std::optional<std::string> docType = {}) {
        auto& d = fakes.descriptions[url];
        d.url = url;
        d.duration = 2;
        d.audioTracks = std::move(tracks);
        d.hasVideo = video;
        d.videoExportIssue = std::move(issue);
        d.matroskaDocType = std::move(docType);
        return d;
    }
    void openReady(const std::filesystem::path& url) {
        model->preview().open({url});
        runUntilIdle();
        ASSERT_TRUE(player->ready());
    }
    std::vector<std::string> destinations() {
        std::vector<std::string> names;
        for (const auto& job : model->queue().jobs()) names.push_back(job->request().destination.filename().string());
        return names;
    }
    void batchInto(const std::filesystem::path& folder) {
        fakes.folderPanelAnswer = folder;
        auto task = model->desk().exportBatch();
        runFor([&] { return task.done() && !model->desk().isAddingBatch(); });
    }
    void drain() {
        runFor([&] { return !model->queue().isRunning(); });
    }
    // Lets the run's jobs finish, moves the clock on, then lets the queue
    // drain: each run's finish times lie before its drain, as in real time.
    void finishRun() {
        runFor([&] {
            const auto& jobs = model->queue().jobs();
            return !model->queue().currentID() &&
                   std::all_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->isFinished(); });
        });
        clock.advance(std::chrono::seconds(1));
        drain();
    }
};

}  // namespace bc::testing
