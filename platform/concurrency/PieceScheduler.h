#pragma once
// Work cut into pieces that wait for each other, run on the compute pool.
// The caller adds the pieces in the order it prefers them (say, the longest
// chain first) and says which piece waits for which; then every thread of
// the pool, the caller's included, takes the lowest-numbered piece whose
// pieces-before have all ended, and sleeps only while none is ready. A body
// knows nothing of the others or of the threads, so pieces that each write
// their own output give the same results on any number of threads, and one
// thread alone runs them all. The first exception a piece throws keeps the
// pieces not yet started from starting and is rethrown to the caller once
// the running ones have ended; cancelling is a piece's check throwing.

#include <cstddef>
#include <functional>
#include <vector>

namespace bc {

class ComputePool;

class PieceScheduler {
public:
    using Piece = std::size_t;

    // A piece that runs `work`, numbered in the order added from 0.
    Piece add(std::function<void()> work);

    // `piece` starts only once `before` has ended. Throws std::out_of_range
    // for a number not added.
    void after(Piece piece, Piece before);

    std::size_t size() const noexcept { return work_.size(); }

    // Runs every piece once on `pool` and returns when all have ended (or,
    // after a failure, the running ones). Throws std::logic_error before
    // running any when pieces wait for each other in a circle. The pieces may
    // call the pool themselves, and the schedule may be run again.
    void run(ComputePool& pool) const;

private:
    struct Run;
    void work(Run& run) const;

    std::vector<std::function<void()>> work_;
    std::vector<std::vector<Piece>> waiters_;  // per piece: those that wait for it
    std::vector<std::size_t> waitsFor_;        // per piece: how many it waits for
};

}  // namespace bc
