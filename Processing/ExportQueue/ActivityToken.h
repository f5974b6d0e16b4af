#pragma once
// A process activity: held while long work runs that the system should know
// of (keeping the computer awake, or letting it finish a step before it
// sleeps). Letting go of the token ends the activity.

namespace bc {

class ActivityToken {
public:
    virtual ~ActivityToken() = default;
};

}  // namespace bc
