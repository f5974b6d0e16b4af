#pragma once
// JSON coding of SpeechModel: written as its current raw value, read through
// fromRawValue so stored legacy values still decode.

#include <nlohmann/json.hpp>

#include "Processing/Media/SpeechModel.h"

template <>
struct nlohmann::adl_serializer<bc::SpeechModel> {
    static void to_json(nlohmann::json& json, bc::SpeechModel model) { json = std::string(model.rawValue()); }
    static bc::SpeechModel from_json(const nlohmann::json& json) {
        if (!json.is_string()) throw nlohmann::json::type_error::create(302, "speech model must be a string", &json);
        const auto model = bc::SpeechModel::fromRawValue(json.get_ref<const std::string&>());
        if (!model) throw nlohmann::json::other_error::create(501, "unknown speech model", &json);
        return *model;
    }
};
