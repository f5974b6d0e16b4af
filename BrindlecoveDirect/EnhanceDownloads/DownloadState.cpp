// The interface's meta-object lives here.
#include "BrindlecoveDirect/EnhanceDownloads/DownloadState.h"
