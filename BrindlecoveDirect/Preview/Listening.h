#pragma once
// What the preview's Listen picker plays: the original, or a model's cleaned
// audio. Identity text "original" or the model's raw value.

#include <optional>
#include <string>

#include "Processing/Media/SpeechModel.h"

namespace bc::preview {

struct Listening {
    std::optional<SpeechModel> model;  // none: the original

    static Listening original() { return {}; }
    static Listening of(SpeechModel model) { return {model}; }
    std::string identity() const { return model ? std::string(model->rawValue()) : std::string("original"); }
    bool operator==(const Listening& other) const {
        if (model.has_value() != other.model.has_value()) return false;
        return !model || *model == *other.model;
    }
};

}  // namespace bc::preview
