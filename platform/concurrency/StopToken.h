#pragma once
// Stop tokens and the checks made from them live with the cancellation type.
#include "platform/concurrency/Cancellation.h"
