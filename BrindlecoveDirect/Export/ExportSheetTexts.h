#pragma once
// Which rows the export options sheet shows and what they say, from the
// workspace's state: a pure function the sheet applies.

#include <optional>
#include <string>
#include <vector>

#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishSettings.h"

namespace bc::exporting {

struct ExportSheetInputs {
    bool prepared = false;
    bool hasVideo = false;
    std::optional<std::string> videoExportIssue;
    int channels = 1;  // of the prepared track; 1 when none matches
    bool exportVideo = false;
    std::string audioFormat = "wav";
    SpeechModel model = SpeechModel::studio;
    bool studioOffered = true;  // this build has Studio
    PolishSettings polish;
    float amount = 1;
};

struct ExportSheetPresentation {
    bool outputSection = false;  // "Output": video or audio only
    std::optional<std::string> issueText;
    bool keepPictureNote = false;
    bool audioSection = false;
    bool opusQuality = false;
    std::vector<std::string> opusQualityLabels;  // small, standard, high
    std::string description;
    std::optional<std::string> polishSummary;
    std::string cleanup;  // "99%"
    bool caution = false;
    bool blendWarning = false;
    bool canChooseDestination = true;
};

ExportSheetPresentation presentExportSheet(const ExportSheetInputs& in);

}  // namespace bc::exporting
