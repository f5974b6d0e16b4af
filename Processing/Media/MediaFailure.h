#pragma once
// The failure of import, preparation and export; each kind carries its sentence.

#include <cstddef>
#include <string>

#include "platform/errors/Failure.h"

namespace bc {

class MediaFailure : public Failure {
public:
    enum class Kind {
        unsupported, diskSpace, noAudio, unavailable, invalidVideo, access, sourceAccess,
        // The destination's file system cannot store this name, path or size.
        name,
        // Our own work files on this computer went away during the work.
        workFiles,
        // Another error of the system while writing, with its reason.
        writeFailed,
    };
    enum class Place { computer, destination, computerOrDestination };

    // The text itself is the sentence (container failures, unsuitable files).
    static MediaFailure unsupported(std::string text);
    static MediaFailure diskSpace(Place place);
    static MediaFailure noAudio();
    static MediaFailure unavailable();
    static MediaFailure invalidVideo();
    static MediaFailure access();
    static MediaFailure sourceAccess();
    // Sentences of the destination checks (kind name).
    static MediaFailure nameTooLong(std::size_t bytes);
    static MediaFailure nameCharacters();
    static MediaFailure pathTooLong();
    static MediaFailure fileTooLarge();
    static MediaFailure workFiles();
    // `code` is the errno; place computer or destination.
    static MediaFailure writeFailed(Place place, int code);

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
