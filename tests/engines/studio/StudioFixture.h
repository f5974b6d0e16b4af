#pragma once
// A studio model folder of generated weights for the tests: a small
// network (2 blocks unless asked otherwise), both packs sealed under the
// build's key, and the two halves exported from the same weights.

#include <filesystem>

#include "engines/Studio/StudioEngine.h"
#include "platform/fs/TemporaryFolder.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

namespace bc::testing {

struct StudioFolderFixture {
    explicit StudioFolderFixture(studiopacks::NetworkOptions network = {1, 2, 1.0f}, bool halves = true)
        : blocks(network.blocks), digests(studiopacks::writeStudioFolder(folder.path(), network, 2, halves)) {
        if (!halves) {
            // Present but unloadable halves: the engine runs everything in-process.
            std::filesystem::create_directory(folder.path() / "studio-c.mlmodelc");
            std::filesystem::create_directory(folder.path() / "studio-d.mlmodelc");
        }
    }

    StudioEngine::Options options() const {
        StudioEngine::Options o;
        o.networkDigest = digests.networkDigest;
        o.extenderDigest = digests.extenderDigest;
        o.blocks = blocks;
        return o;
    }
    const std::filesystem::path& path() const { return folder.path(); }

    fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskStudio-");
    int blocks;
    studiopacks::StudioFolder digests;
};

}  // namespace bc::testing
