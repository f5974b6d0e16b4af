// The export options sheet's rows as a table over recording kinds and choices.
#include <gtest/gtest.h>

#include "BrindlecoveDirect/Export/ExportSheetTexts.h"

namespace bc::exporting {
namespace {

// Feeds plain input structs to presentExportSheet and checks the presentation it returns, with no
// widgets, model or services involved. Each case starts from a fresh ExportSheetInputs and sets
// just the fields it is about, so everything else rests on that struct's defaults. The text here
// only has to be present or absent in the result; its wording is not compared.
const char* kIssue = "This video has a picture that can't be copied.";

TEST(ExportSheetTexts, RowsFollowThePictureTheChoiceAndTheFormat) {
    struct Row {
        const char* name;
        bool hasVideo;
        bool issue;
        bool exportVideo;
        const char* format;
        bool output, keepNote, audio, opus, canChoose;
    };
    // The first row has exportVideo true but no picture, and the audio section still shows: the
    // video choice counts only when there is a picture. "webm" brings up the opus quality just as
    // "opus" does, but only while the audio section is shown, so "video kept" has none. The issue
    // blocks the destination only while video is chosen; switching to audio only frees it.
    const Row rows[] = {
        {"audio recording", false, false, true, "wav", false, false, true, false, true},
        {"audio recording, opus", false, false, false, "opus", false, false, true, true, true},
        {"video kept", true, false, true, "webm", true, true, false, false, true},
        {"video, audio only", true, false, false, "webm", true, false, true, true, true},
        {"video with issue, video chosen", true, true, true, "wav", true, true, false, false, false},
        {"video with issue, audio only", true, true, false, "m4a", true, false, true, false, true},
    };
    for (const Row& row : rows) {
        ExportSheetInputs in;
        // Set for every row, so a false canChoose comes from the picture's issue and not from an
        // unprepared recording.
        in.prepared = true;
        in.hasVideo = row.hasVideo;
        if (row.issue) in.videoExportIssue = kIssue;
        in.exportVideo = row.exportVideo;
        in.audioFormat = row.format;
        const auto p = presentExportSheet(in);
        EXPECT_EQ(p.outputSection, row.output) << row.name;
        EXPECT_EQ(p.keepPictureNote, row.keepNote) << row.name;
        EXPECT_EQ(p.audioSection, row.audio) << row.name;
        EXPECT_EQ(p.opusQuality, row.opus) << row.name;
        EXPECT_EQ(p.canChooseDestination, row.canChoose) << row.name;
        // The issue text stays even when audio only is chosen, so it does not depend on
        // exportVideo.
        EXPECT_EQ(p.issueText.has_value(), row.issue) << row.name;
    }
}

TEST(ExportSheetTexts, OpusLabelsUseThePreparedTracksChannels) {
    ExportSheetInputs in;
    in.audioFormat = "opus";
    in.channels = 2;
    EXPECT_EQ(presentExportSheet(in).opusQualityLabels,
              (std::vector<std::string>{"Small · 48 kbps", "Standard · 96 kbps", "High · 160 kbps"}));
    // Same format, one channel: the top label drops from 160 to 128 kbps.
    in.channels = 1;
    EXPECT_EQ(presentExportSheet(in).opusQualityLabels.back(), "High · 128 kbps");
}

TEST(ExportSheetTexts, CleanupCautionAndBlendWarningByModel) {
    struct Row {
        SpeechModel model;
        float amount;
        const char* cleanup;
        bool caution, blend;
    };
    // 0.999 must read "99%", cut down rather than rounded, because "100%" beside a blend warning
    // would contradict it. Studio and enhance show "100%" without a warning even at 0.3, so the
    // amount counts only for fast among these models. Of the three, only enhance brings the
    // caution.
    const Row rows[] = {
        {SpeechModel::fast, 0.999f, "99%", false, true},
        {SpeechModel::fast, 1.0f, "100%", false, false},
        {SpeechModel::studio, 0.3f, "100%", false, false},
        {SpeechModel::enhance, 0.3f, "100%", true, false},
    };
    for (const Row& row : rows) {
        ExportSheetInputs in;
        in.model = row.model;
        in.amount = row.amount;
        const auto p = presentExportSheet(in);
        EXPECT_EQ(p.cleanup, row.cleanup);
        EXPECT_EQ(p.caution, row.caution);
        EXPECT_EQ(p.blendWarning, row.blend);
    }
    ExportSheetInputs polished;
    polished.polish.enabled = true;
    polished.polish.strength = PolishSettings::Strength::strong;
    polished.polish.target = PolishSettings::Target::keepLevel;
    EXPECT_EQ(presentExportSheet(polished).polishSummary, "Voice polish: Strong, Keep original level.");
    EXPECT_FALSE(presentExportSheet(ExportSheetInputs{}).polishSummary);
}

}  // namespace
}  // namespace bc::exporting
