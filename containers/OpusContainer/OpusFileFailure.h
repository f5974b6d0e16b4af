#pragma once
// The failure of all Opus file work (Ogg, WebM, the packet codec and the file
// operations); its description is the sentence shown to the user.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class OpusFileFailure : public Failure {
public:
    enum class Case { damaged, unsupportedChannels, notOpus, codecUnavailable };

    // "This file is damaged or incomplete (<detail>)."
    static OpusFileFailure damaged(std::string detail);
    // "This Opus file has <count> channels. ..."
    static OpusFileFailure unsupportedChannels(int count);
    // Mono or stereo in a channel mapping other than the standard one:
    // unsupportedChannels with a sentence naming the layout, not the count.
    static OpusFileFailure unsupportedChannelLayout(int count);
    // A chained file whose links differ in channel count: unsupportedChannels
    // with the other link's count and a sentence naming both.
    static OpusFileFailure chainedChannels(int first, int other);
    // The no-audio-track sentence for the kind "no audio", else the
    // not-Opus sentence naming `kind`.
    static OpusFileFailure notOpus(std::string kind);
    static OpusFileFailure codecUnavailable();

    Case failureCase() const { return case_; }
    // The detail of `damaged` or the kind of `notOpus`; empty otherwise.
    const std::string& detail() const { return text_; }
    // The count of `unsupportedChannels`; 0 otherwise.
    int channelCount() const { return count_; }

    // Same case and equal payload.
    bool operator==(const OpusFileFailure& other) const {
        return case_ == other.case_ && text_ == other.text_ && count_ == other.count_;
    }

private:
    OpusFileFailure(Case failureCase, std::string sentence, std::string text, int count)
        : Failure(std::move(sentence)), case_(failureCase), text_(std::move(text)), count_(count) {}

    Case case_;
    std::string text_;
    int count_;
};

}  // namespace bc
