#pragma once
// A unit runner that splits work raggedly over `threads` real threads: the
// first takes one unit, the others share what is left.

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "engines/StudioNetwork/MambaKernels.h"

namespace bc::reuse {

inline void setRaggedRunner(int threads) {
    setUnitRunner([threads](std::int64_t units, const std::function<void(std::int64_t, std::int64_t)>& body) {
        std::vector<std::thread> pool;
        std::int64_t begin = 0;
        for (int t = 0; t < threads; ++t) {
            const std::int64_t end = t == threads - 1 ? units : std::min(units, begin + (t == 0 ? 1 : units / threads + 1));
            pool.emplace_back(body, begin, end);
            begin = end;
        }
        for (auto& thread : pool) thread.join();
    });
}

}  // namespace bc::reuse
