/*
 * Turns one set of inputs into what the export sheet shows, reading and changing nothing else. Two
 * flags, picture and video, are settled first and decide which rows appear and whether the export
 * may go on.
 */
#include "BrindlecoveDirect/Export/ExportSheetTexts.h"

#include <fmt/format.h>

#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "platform/text/Format.h"

namespace bc::exporting {

ExportSheetPresentation presentExportSheet(const ExportSheetInputs& in) {
    ExportSheetPresentation p;
    // `exportVideo` may still be set for a recording without a picture. `video` is then false, so
    // the audio rows show and an issue cannot block the export.
    const bool picture = in.prepared && in.hasVideo;
    const bool video = picture && in.exportVideo;
    p.outputSection = picture;
    if (picture) p.issueText = in.videoExportIssue;
    p.keepPictureNote = picture && in.exportVideo;
    p.audioSection = !video;
    p.opusQuality = p.audioSection && AudioExportFormat::isOpus(in.audioFormat);
    for (OpusQuality quality : kOpusQualityAllCases)
        p.opusQualityLabels.push_back(opusQualityLabel(quality, in.channels));
    p.description = std::string(models::modelDescription(in.model, in.studioOffered));
    // With polish off the summary stays empty, not an empty string.
    if (in.polish.enabled) p.polishSummary = preview::voicePolishSummary(in.polish.strength, in.polish.target);
    p.cleanup = fmt::format("{}%", formatInteger(cleanupPercent(in.model, in.amount)));
    p.caution = in.model == SpeechModel::enhance;
    p.blendWarning = blendsOriginal(in.model, in.amount);
    // Only a picture that cannot be kept stops the export, and only while
    // the video is chosen: audio can always go on.
    p.canChooseDestination = !(video && in.videoExportIssue.has_value());
    return p;
}

}  // namespace bc::exporting
