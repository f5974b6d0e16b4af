// The interface's meta-object lives here.
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
