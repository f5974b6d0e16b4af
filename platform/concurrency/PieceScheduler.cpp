#include "platform/concurrency/PieceScheduler.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <queue>
#include <stdexcept>

#include "platform/concurrency/ComputePool.h"

namespace bc {

// One run's state, under `mutex`.
struct PieceScheduler::Run {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> waitsFor;  // per piece: the pieces-before not yet ended
    std::priority_queue<Piece, std::vector<Piece>, std::greater<>> ready;
    std::size_t left = 0;   // pieces not yet ended
    std::size_t idle = 0;   // threads asleep for want of a ready piece
    std::exception_ptr error;
};

PieceScheduler::Piece PieceScheduler::add(std::function<void()> work) {
    work_.push_back(std::move(work));
    waiters_.emplace_back();
    waitsFor_.push_back(0);
    return work_.size() - 1;
}

void PieceScheduler::after(Piece piece, Piece before) {
    if (piece >= size() || before >= size()) throw std::out_of_range("No such piece in the schedule.");
    waiters_[before].push_back(piece);
    ++waitsFor_[piece];
}

void PieceScheduler::run(ComputePool& pool) const {
    if (work_.empty()) return;
    Run run;
    run.waitsFor = waitsFor_;
    run.left = size();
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
            for (const Piece next : waiters_[p])
                if (--waits[next] == 0) free.push_back(next);
        }
        if (ended != size()) throw std::logic_error("The pieces of the schedule wait for each other in a circle.");
    }
    for (Piece p = 0; p < size(); ++p)
        if (run.waitsFor[p] == 0) run.ready.push(p);
    const std::size_t threads = std::min(pool.threads(), size());
    pool.parallelFor(threads, 1, [&](std::size_t, std::size_t) { work(run); });
    if (run.error) std::rethrow_exception(run.error);
}

void PieceScheduler::work(Run& run) const {
    std::unique_lock lock(run.mutex);
    for (;;) {
        while (run.ready.empty() && run.left > 0 && !run.error) {
            ++run.idle;
            run.changed.wait(lock);
            --run.idle;
        }
        if (run.error || run.ready.empty()) return;
        const Piece piece = run.ready.top();
        run.ready.pop();
        lock.unlock();
        try {
            work_[piece]();
        } catch (...) {
            lock.lock();
            if (!run.error) run.error = std::current_exception();
            run.changed.notify_all();
            return;
        }
        lock.lock();
        for (const Piece next : waiters_[piece])
            if (--run.waitsFor[next] == 0) run.ready.push(next);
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
