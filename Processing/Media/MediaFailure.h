#pragma once
// The failure of import, preparation and export; each kind carries its sentence.

#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class MediaFailure : public Failure {
public:
    enum class Kind { unsupported, diskSpace, noAudio, unavailable, invalidVideo, access, sourceAccess };
    enum class Place { computer, destination, computerOrDestination };

    // The text itself is the sentence (container failures, unsuitable files).
    static MediaFailure unsupported(std::string text);
    static MediaFailure diskSpace(Place place);
    static MediaFailure noAudio();
    static MediaFailure unavailable();
    static MediaFailure invalidVideo();
    static MediaFailure access();
    static MediaFailure sourceAccess();

    Kind kind() const noexcept { return kind_; }
    // The place of a diskSpace failure.
    Place place() const noexcept { return place_; }

    bool operator==(const MediaFailure& other) const noexcept {
        return kind_ == other.kind_ && place_ == other.place_ && description() == other.description();
    }

private:
    MediaFailure(Kind kind, std::string sentence, Place place = Place::computer)
        : Failure(std::move(sentence)), kind_(kind), place_(place) {}

    Kind kind_;
    Place place_;
};

}  // namespace bc
