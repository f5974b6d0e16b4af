#pragma once
// Work over a recording in groups of blocks, two groups at a time: the next
// group is read and worked on beside the serial handling of the one before
// it, so the serial part (loudness sums in order, say) costs no extra time.
// Results are those of handling the groups one after another.

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include "platform/concurrency/ComputePool.h"

namespace bc {

// `produce(g)` makes group g (reading sources: it runs for one group at a
// time, in order); `consume(g, group)` then handles it, in order, beside
// `produce(g + 1)`; `after(g)` runs on the caller once group g is handled
// (for progress). With one thread everything runs in turn on the caller.
template <class Produce, class Consume, class After>
void pipelineGroups(std::size_t groups, Produce&& produce, Consume&& consume, After&& after) {
    if (groups == 0) return;
    auto current = produce(std::size_t{0});
    for (std::size_t g = 0; g < groups; ++g) {
        decltype(current) next{};
        ComputePool::shared().parallelFor(2, 1, [&](std::size_t task, std::size_t) {
            if (task == 0) {
                consume(g, current);
            } else if (g + 1 < groups) {
                next = produce(g + 1);
            }
        });
        after(g);
        current = std::move(next);
    }
}

}  // namespace bc
