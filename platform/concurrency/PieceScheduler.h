#pragma once
// Work cut into pieces that wait for each other, run on the compute pool.
// The caller numbers the pieces in the order it prefers them (say, the
// longest chain first) and says which piece waits for which; then every
// thread of the pool, the caller's included, takes the lowest-numbered piece
// whose pieces-before have all ended, and sleeps only while none is ready.
// The body is told a piece's number and nothing of the others or of the
// threads, so pieces that each write their own output give the same results
// on any number of threads, and one thread alone runs them all. The first
// exception a piece throws keeps the pieces not yet started from starting
// and is rethrown to the caller once the running ones have ended;
// cancelling is a piece's check throwing.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace bc {

class ComputePool;

class PieceScheduler {
public:
    using Piece = std::size_t;

    // Pieces 0 ... pieces - 1, the lowest-numbered ready one run first.
    explicit PieceScheduler(std::size_t pieces) : waitsFor_(pieces, 0) {}

    std::size_t size() const noexcept { return waitsFor_.size(); }

    // `piece` starts only once `before` has ended. Throws std::out_of_range
    // for a number past the last piece.
    void after(Piece piece, Piece before);

    // Runs body(piece) once for every piece on `pool` and returns when all
    // have ended (or, after a failure, the running ones). Throws
    // std::logic_error before running any when pieces wait for each other
    // in a circle. Bodies may call the pool themselves, and the schedule may
    // be run again.
    void run(ComputePool& pool, const std::function<void(Piece)>& body) const;

private:
    struct Run;
    struct Waiters;
    static void work(Run& run);

    std::vector<std::pair<Piece, Piece>> waits_;  // before, piece
    std::vector<std::size_t> waitsFor_;           // per piece: how many it waits for
};

}  // namespace bc
