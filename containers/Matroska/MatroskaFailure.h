#pragma once
// The failure of all Matroska and WebM work (probe, extraction, remux and its
// check); its description is the sentence shown to the user.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class MatroskaFailure : public Failure {
public:
    enum class Case { damaged, unsupportedCodec, outputCheckFailed, noAudio };

    // "This file is damaged or incomplete (<detail>)."
    static MatroskaFailure damaged(std::string detail);
    // "This file’s audio is <name>, which Brindlecove can’t open yet. ..."
    static MatroskaFailure unsupportedCodec(std::string name);
    // "The exported video didn’t pass its checks (<detail>). ..."
    static MatroskaFailure outputCheckFailed(std::string detail);
    // "This file has no audio track."
    static MatroskaFailure noAudio();

    Case failureCase() const { return case_; }
    // The payload (detail or codec name); empty for noAudio.
    const std::string& detail() const { return detail_; }

    // Same case and equal payload.
    bool operator==(const MatroskaFailure& other) const {
        return case_ == other.case_ && detail_ == other.detail_;
    }

private:
    MatroskaFailure(Case failureCase, std::string sentence, std::string detail)
        : Failure(std::move(sentence)), case_(failureCase), detail_(std::move(detail)) {}

    Case case_;
    std::string detail_;
};

}  // namespace bc
