#pragma once
// A test with a scratch folder of its own, a media service, and ffmpeg to
// make its inputs there.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fixtures.h"
#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {

class MediaWorkTest : public ::testing::Test {
protected:
    fs::TemporaryFolder work = fs::TemporaryFolder::create("media-test-");
    const MediaService service;

    std::filesystem::path at(const std::string& name) const { return work.path() / name; }

    void ffmpeg(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        requireTool(arguments);
    }
};

}  // namespace bc::testing
