/*
 * Converts polish plans and analyses to JSON text and back. The encode and decode functions at the
 * end are the entry points; nlohmann::json finds the to_json and from_json overloads by argument
 * type, and these recurse into the nested settings and report. Reading goes through the small
 * typed getters, which throw as soon as a key is missing or a value has the wrong type or range.
 * The decoders turn such an exception into an empty optional, so a caller gets a complete object
 * or none. Key names must match between each writing and reading pair.
 */
#include "Processing/Polish/PolishJson.h"

#include <cmath>
#include <limits>

namespace bc {
namespace {

using nlohmann::json;

// The returned reference points into j, so j must outlive it. Unknown extra keys are not looked at
// and cause no error.
const json& field(const json& j, const char* key) {
    if (!j.is_object()) throw PolishFormatError("expected an object");
    auto it = j.find(key);
    if (it == j.end()) throw PolishFormatError(std::string("missing key ") + key);
    return *it;
}

double number(const json& j, const char* key) {
    const json& v = field(j, key);
    // Integers pass too, so a gain written as 3 instead of 3.0 is accepted; null and numeric
    // strings are not.
    if (!v.is_number()) throw PolishFormatError(std::string("not a number: ") + key);
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw PolishFormatError(std::string("not finite: ") + key);
    return d;
}

std::int64_t integer(const json& j, const char* key) {
    const json& v = field(j, key);
    // A value written with a fraction or exponent is stored as floating point and rejected, even
    // 3.0.
    if (!v.is_number_integer()) throw PolishFormatError(std::string("not an integer: ") + key);
    // The parser stores non-negative integers as unsigned. Without this test 9223372036854775808
    // would wrap to a negative number in the conversion below.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw PolishFormatError(std::string("out of range: ") + key);
    return v.get<std::int64_t>();
}

int smallInteger(const json& j, const char* key) {
    const std::int64_t v = integer(j, key);
    // Checked while still 64 bits wide, because the cast would silently change a larger value.
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        throw PolishFormatError(std::string("out of range: ") + key);
    return static_cast<int>(v);
}

bool boolean(const json& j, const char* key) {
    const json& v = field(j, key);
    if (!v.is_boolean()) throw PolishFormatError(std::string("not a boolean: ") + key);
    return v.get<bool>();
}

std::string text(const json& j, const char* key) {
    const json& v = field(j, key);
    if (!v.is_string()) throw PolishFormatError(std::string("not a string: ") + key);
    return v.get<std::string>();
}

const json& array(const json& j, const char* key) {
    const json& v = field(j, key);
    if (!v.is_array()) throw PolishFormatError(std::string("not an array: ") + key);
    return v;
}

// Reads a whole array in order; one element that is not a finite number rejects all of it. An
// empty array is valid and gives an empty vector.
template <class T>
std::vector<T> numbers(const json& j, const char* key) {
    const json& a = array(j, key);
    std::vector<T> out;
    out.reserve(a.size());
    for (const json& v : a) {
        if (!v.is_number()) throw PolishFormatError(std::string("not a number in ") + key);
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw PolishFormatError(std::string("not finite in ") + key);
        out.push_back(static_cast<T>(d));
    }
    return out;
}

template <class T>
T decodeText(std::string_view textValue) {
    // parse throws on malformed text, including anything but white space after the value. get then
    // default-constructs a T and fills it through the matching from_json.
    const json j = json::parse(textValue.begin(), textValue.end());
    return j.get<T>();
}

}  // namespace

namespace PolishDSP {

void to_json(json& j, const DeEssSettings& v) {
    j = json{{"frequency", v.frequency}, {"thresholdDB", v.thresholdDB}, {"maxReductionDB", v.maxReductionDB}};
}

void from_json(const json& j, DeEssSettings& v) {
    v.frequency = number(j, "frequency");
    v.thresholdDB = number(j, "thresholdDB");
    v.maxReductionDB = number(j, "maxReductionDB");
}

void to_json(json& j, const CompressorSettings& v) {
    j = json{{"thresholdDB", v.thresholdDB}, {"ratio", v.ratio}, {"kneeDB", v.kneeDB}, {"mix", v.mix}};
}

void from_json(const json& j, CompressorSettings& v) {
    v.thresholdDB = number(j, "thresholdDB");
    v.ratio = number(j, "ratio");
    v.kneeDB = number(j, "kneeDB");
    v.mix = number(j, "mix");
}

}  // namespace PolishDSP

void to_json(json& j, const PolishSettings& v) {
    j = json{{"enabled", v.enabled}, {"strength", rawValue(v.strength)}, {"target", rawValue(v.target)}};
}

void from_json(const json& j, PolishSettings& v) {
    v.enabled = boolean(j, "enabled");
    // Strength and target travel as their raw texts, not as enum numbers. An unknown text throws
    // here, before the optional is dereferenced, and so fails the whole plan that contains these
    // settings.
    const auto strength = polishStrengthFromRaw(text(j, "strength"));
    if (!strength) throw PolishFormatError("unknown strength");
    const auto target = polishTargetFromRaw(text(j, "target"));
    if (!target) throw PolishFormatError("unknown target");
    v.strength = *strength;
    v.target = *target;
}

void to_json(json& j, const PolishReport& v) {
    j = json::object();
    j["inputLUFS"] = v.inputLUFS;
    j["outputLUFS"] = v.outputLUFS;
    // An absent target is left out rather than written as null, since the reader takes a present
    // key as a number and would reject null.
    if (v.targetLUFS) j["targetLUFS"] = *v.targetLUFS;
    j["inputLoudnessRange"] = v.inputLoudnessRange;
    j["outputLoudnessRange"] = v.outputLoudnessRange;
    j["truePeakDB"] = v.truePeakDB;
    j["speechRatio"] = v.speechRatio;
    j["originalEnergy"] = v.originalEnergy;
    j["polishedEnergy"] = v.polishedEnergy;
    j["crossEnergy"] = v.crossEnergy;
    j["notes"] = v.notes;
    if (v.mix) {
        json points = json::array();
        // Each point becomes a two-element array with the original first; the reader relies on
        // that order.
        for (const auto& [original, polished] : v.mix->peakPoints) points.push_back(json::array({original, polished}));
        j["mix"] = json{{"originalLUFS", v.mix->originalLUFS},
                        {"polishedEnergy", v.mix->polishedEnergy},
                        {"originalEnergy", v.mix->originalEnergy},
                        {"crossEnergy", v.mix->crossEnergy},
                        {"peakPoints", points}};
    }
}

void from_json(const json& j, PolishReport& v) {
    v.inputLUFS = number(j, "inputLUFS");
    v.outputLUFS = number(j, "outputLUFS");
    // Optional values and lists are cleared first, so reading into an object already in use keeps
    // nothing of its old content.
    v.targetLUFS.reset();
    if (j.is_object() && j.contains("targetLUFS")) v.targetLUFS = number(j, "targetLUFS");
    v.inputLoudnessRange = number(j, "inputLoudnessRange");
    v.outputLoudnessRange = number(j, "outputLoudnessRange");
    v.truePeakDB = number(j, "truePeakDB");
    v.speechRatio = number(j, "speechRatio");
    v.originalEnergy = number(j, "originalEnergy");
    v.polishedEnergy = number(j, "polishedEnergy");
    v.crossEnergy = number(j, "crossEnergy");
    v.notes.clear();
    for (const json& note : array(j, "notes")) {
        if (!note.is_string()) throw PolishFormatError("not a string in notes");
        v.notes.push_back(note.get<std::string>());
    }
    // Written since the amount's mix is measured; older reports have none.
    v.mix.reset();
    if (j.contains("mix")) {
        const json& m = field(j, "mix");
        // Built in a local and moved into the report only once every check has passed, so a
        // failure midway leaves v.mix empty.
        PolishMix mix;
        mix.originalLUFS = number(m, "originalLUFS");
        mix.polishedEnergy = numbers<double>(m, "polishedEnergy");
        mix.originalEnergy = numbers<double>(m, "originalEnergy");
        mix.crossEnergy = numbers<double>(m, "crossEnergy");
        // The three lists are parallel, with one index meaning the same entry in each, so
        // different lengths are refused. Three empty lists pass.
        if (mix.originalEnergy.size() != mix.polishedEnergy.size() || mix.crossEnergy.size() != mix.polishedEnergy.size())
            throw PolishFormatError("mix energies of different lengths");
        for (const json& point : array(m, "peakPoints")) {
            // The order of the tests matters: type and size must be known before point[0] and
            // point[1] are read, because indexing a const json array past its end is undefined.
            if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number())
                throw PolishFormatError("not a pair in peakPoints");
            const double original = point[0].get<double>();
            const double polished = point[1].get<double>();
            if (!std::isfinite(original) || !std::isfinite(polished)) throw PolishFormatError("not finite in peakPoints");
            mix.peakPoints.emplace_back(static_cast<float>(original), static_cast<float>(polished));
        }
        v.mix = std::move(mix);
    }
}

void to_json(json& j, const PolishPlan& v) {
    j = json::object();
    j["version"] = v.version;
    j["settings"] = v.settings;
    j["frames"] = v.frames;
    j["channels"] = v.channels;
    // JSON numbers are held as double and printed with enough digits to restore them, so the float
    // taps and gains come back unchanged.
    j["eqTaps"] = v.eqTaps;
    j["gainDB"] = v.gainDB;
    j["deEss"] = v.deEss;
    j["compressor"] = v.compressor;
    j["normalizationDB"] = v.normalizationDB;
    j["ceilingDB"] = v.ceilingDB;
    j["report"] = v.report;
}

void from_json(const json& j, PolishPlan& v) {
    // The version is read like any other number and not compared here. The checks cover each field
    // by itself, not relations such as the number of gains against the number of frames.
    v.version = smallInteger(j, "version");
    v.settings = field(j, "settings").get<PolishSettings>();
    v.frames = integer(j, "frames");
    v.channels = smallInteger(j, "channels");
    v.eqTaps = numbers<float>(j, "eqTaps");
    v.gainDB = numbers<float>(j, "gainDB");
    v.deEss = field(j, "deEss").get<PolishDSP::DeEssSettings>();
    v.compressor = field(j, "compressor").get<PolishDSP::CompressorSettings>();
    v.normalizationDB = number(j, "normalizationDB");
    v.ceilingDB = number(j, "ceilingDB");
    v.report = field(j, "report").get<PolishReport>();
}

void to_json(json& j, const PolishAnalysis& v) {
    j = json::object();
    j["version"] = v.version;
    j["frames"] = v.frames;
    j["channels"] = v.channels;
    // The bytes are written as a plain array of numbers, one per frame, not as a string.
    j["speech"] = v.speech;
    j["segmentEnergy"] = v.segmentEnergy;
    j["ltasDB"] = v.ltasDB;
    j["speechFrameCount"] = v.speechFrameCount;
    j["speechRMSdB"] = v.speechRMSdB;
    j["sibilanceFrequency"] = v.sibilanceFrequency;
    j["sibilanceThresholdDB"] = v.sibilanceThresholdDB;
    j["inputLUFS"] = v.inputLUFS;
    j["inputLRA"] = v.inputLRA;
}

void from_json(const json& j, PolishAnalysis& v) {
    v.version = smallInteger(j, "version");
    v.frames = integer(j, "frames");
    v.channels = smallInteger(j, "channels");
    v.speech.clear();
    for (const json& e : array(j, "speech")) {
        // The range is tested before narrowing; otherwise 256 would become 0 and 257 would become
        // 1, the value the gain design counts as speech. Unsigned values too large for 64 signed
        // bits turn negative in get and fail the first comparison.
        if (!e.is_number_integer() || e.get<std::int64_t>() < 0 || e.get<std::int64_t>() > 255)
            throw PolishFormatError("not a byte in speech");
        v.speech.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    }
    v.segmentEnergy = numbers<double>(j, "segmentEnergy");
    v.ltasDB = numbers<float>(j, "ltasDB");
    // Taken as stored, not recounted from the speech array, so code that edits one must keep the
    // other in step.
    v.speechFrameCount = integer(j, "speechFrameCount");
    v.speechRMSdB = number(j, "speechRMSdB");
    v.sibilanceFrequency = number(j, "sibilanceFrequency");
    v.sibilanceThresholdDB = number(j, "sibilanceThresholdDB");
    v.inputLUFS = number(j, "inputLUFS");
    v.inputLRA = number(j, "inputLRA");
}

// Gives compact text with the keys sorted by name, whatever order they were assigned in, so equal
// plans give equal text. Numbers must be finite to be read back, since dump writes NaN and
// infinity as null. A note that is not valid UTF-8 makes dump throw, and that exception reaches
// the caller.
std::string encodePolishPlan(const PolishPlan& plan) { return json(plan).dump(); }

std::string encodePolishAnalysis(const PolishAnalysis& analysis) { return json(analysis).dump(); }

std::optional<PolishPlan> decodePolishPlan(std::string_view textValue) {
    try {
        // Malformed text, a missing key and a bad value all end in the same empty result; the
        // message saying which one it was is dropped.
        return decodeText<PolishPlan>(textValue);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<PolishAnalysis> decodePolishAnalysis(std::string_view textValue) {
    try {
        // Works as for plans. An analysis restored this way can go straight to the designers,
        // which read its speech, segmentEnergy and ltasDB arrays.
        return decodeText<PolishAnalysis>(textValue);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace bc
