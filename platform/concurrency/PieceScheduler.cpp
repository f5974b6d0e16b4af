#include "platform/concurrency/PieceScheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <stdexcept>

#include "platform/concurrency/ComputePool.h"

namespace bc {

// Per piece, the pieces that wait for it: those of piece p are
// pieces[first[p]] ... pieces[first[p + 1] - 1].
struct PieceScheduler::Waiters {
    std::vector<std::size_t> first;
    std::vector<Piece> pieces;

    Waiters(std::size_t count, const std::vector<std::pair<Piece, Piece>>& waits) : first(count + 1, 0), pieces(waits.size()) {
        for (const auto& [before, piece] : waits) ++first[before + 1];
        for (std::size_t p = 0; p < count; ++p) first[p + 1] += first[p];
        std::vector<std::size_t> at(first.begin(), first.end() - 1);
        for (const auto& [before, piece] : waits) pieces[at[before]++] = piece;
    }
    std::span<const Piece> of(Piece p) const { return {pieces.data() + first[p], first[p + 1] - first[p]}; }
};

// One run's state, under `mutex`.
struct PieceScheduler::Run {
    const std::function<void(Piece)>& body;
    const Waiters& waiters;
    std::vector<std::size_t> waitsFor;  // per piece: the pieces-before not yet ended
    std::vector<Piece> ready;  // a heap, the lowest number on top
    std::size_t left = 0;  // pieces not yet ended
    std::size_t idle = 0;  // threads asleep for want of a ready piece
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable changed;

    Run(const std::function<void(Piece)>& body, const Waiters& waiters, const std::vector<std::size_t>& waitsFor)
        : body(body), waiters(waiters), waitsFor(waitsFor), left(waitsFor.size()) {}
};

void PieceScheduler::after(Piece piece, Piece before) {
    if (piece >= size() || before >= size()) throw std::out_of_range("No such piece in the schedule.");
    waits_.emplace_back(before, piece);
    ++waitsFor_[piece];
}

void PieceScheduler::run(ComputePool& pool, const std::function<void(Piece)>& body) const {
    if (size() == 0) return;
    const Waiters waiters(size(), waits_);
    Run run(body, waiters, waitsFor_);
    {
        // A circle would leave its pieces waiting for ever: refuse it before
        // anything runs, by ending the pieces in a dry run.
        std::vector<std::size_t> waits = waitsFor_;
        std::vector<Piece> free;
        for (Piece p = 0; p < size(); ++p)
            if (waits[p] == 0) free.push_back(p);
        std::size_t ended = 0;
        while (!free.empty()) {
            const Piece p = free.back();
            free.pop_back();
            ++ended;
            for (const Piece next : waiters.of(p))
                if (--waits[next] == 0) free.push_back(next);
        }
        if (ended != size()) throw std::logic_error("The pieces of the schedule wait for each other in a circle.");
    }
    run.ready.reserve(size());
    for (Piece p = 0; p < size(); ++p)
        if (run.waitsFor[p] == 0) run.ready.push_back(p);  // in order: already a heap
    pool.parallelFor(std::min(pool.threads(), size()), 1, [&](std::size_t, std::size_t) { work(run); });
    if (run.error) std::rethrow_exception(run.error);
}

void PieceScheduler::work(Run& run) {
    std::unique_lock lock(run.mutex);
    for (;;) {
        while (run.ready.empty() && run.left > 0 && !run.error) {
            ++run.idle;
            run.changed.wait(lock);
            --run.idle;
        }
        if (run.error || run.ready.empty()) return;
        std::pop_heap(run.ready.begin(), run.ready.end(), std::greater<>());
        const Piece piece = run.ready.back();
        run.ready.pop_back();
        lock.unlock();
        try {
            run.body(piece);
        } catch (...) {
            lock.lock();
            if (!run.error) run.error = std::current_exception();
            run.changed.notify_all();
            return;
        }
        lock.lock();
        for (const Piece next : run.waiters.of(piece))
            if (--run.waitsFor[next] == 0) {
                run.ready.push_back(next);
                std::push_heap(run.ready.begin(), run.ready.end(), std::greater<>());
            }
        if (--run.left == 0) {
            run.changed.notify_all();
            return;
        }
        // This thread takes the best of the ready pieces next; a sleeper
        // for each of the others.
        const std::size_t others = run.ready.empty() ? 0 : run.ready.size() - 1;
        for (std::size_t i = std::min(others, run.idle); i > 0; --i) run.changed.notify_one();
    }
}

}  // namespace bc
