// The interface's meta-object lives here.
#include "BrindlecoveDirect/Models/DownloadState.h"
