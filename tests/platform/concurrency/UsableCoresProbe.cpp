// Prints usableCores() and the shared compute pool's size, one line each.
#include <cstdio>

#include "platform/concurrency/ComputePool.h"

int main() {
    std::printf("%u\n%zu\n", bc::usableCores(), bc::ComputePool::shared().threads());
    return 0;
}
