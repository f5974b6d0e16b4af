#include "platform/concurrency/PieceScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {
namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct Shape {
    std::size_t pieces;
    std::size_t before;  // pieces-before drawn for each piece (repeats allowed)
    unsigned seed;
    bool chain;          // instead: each piece waits for the one numbered after it
};

// A graph whose pieces each fold the values of their pieces-before into one
// of their own, so that any piece run too early, twice or not at all shows
// in the values. The pieces wait for lower and higher numbers alike (a
// hidden order keeps it free of circles); some call the pool themselves.
class Graph {
public:
    explicit Graph(const Shape& shape)
        : before_(shape.pieces), values_(shape.pieces), runs_(shape.pieces), ended_(shape.pieces), schedule_(shape.pieces) {
        std::mt19937 random(shape.seed);
        std::vector<std::size_t> order(shape.pieces);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::size_t> rank(shape.pieces);
        for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
        for (std::size_t p = 0; p < shape.pieces; ++p) {
            if (shape.chain) {
                if (p + 1 < shape.pieces) before_[p].push_back(p + 1);
                continue;
            }
            if (rank[p] == 0) continue;
            std::uniform_int_distribution<std::size_t> earlier(0, rank[p] - 1);
            for (std::size_t k = 0; k < shape.before; ++k) before_[p].push_back(order[earlier(random)]);
        }
        for (std::size_t p = 0; p < shape.pieces; ++p)
            for (const std::size_t b : before_[p]) schedule_.after(p, b);
    }

    void run(ComputePool& pool) {
        schedule_.run(pool, [this, &pool](PieceScheduler::Piece p) { piece(p, pool); });
    }

    // The values, after checking that every piece ran `runs` times, each
    // after its pieces-before.
    std::vector<std::uint64_t> results(int runs = 1) const {
        for (std::size_t p = 0; p < runs_.size(); ++p) {
            EXPECT_EQ(runs_[p].load(), runs) << "piece " << p;
            EXPECT_TRUE(ended_[p].load()) << "piece " << p;
        }
        EXPECT_EQ(early_.load(), 0) << "pieces started before their pieces-before ended";
        return values_;
    }

private:
    void piece(std::size_t p, ComputePool& pool) {
        ++runs_[p];
        std::uint64_t value = mix(p);
        for (const std::size_t b : before_[p]) {
            if (!ended_[b].load()) ++early_;
            value = mix(value ^ values_[b]);
        }
        if (p % 7 == 0) {
            // A piece may use the pool itself, as the engine's pieces do.
            std::atomic<std::uint64_t> sum = 0;
            pool.parallelFor(64, 8, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) sum += mix(i + p);
            });
            value = mix(value ^ sum.load());
        }
        values_[p] = value;
        ended_[p] = true;
    }

    std::vector<std::vector<std::size_t>> before_;
    std::vector<std::uint64_t> values_;
    std::vector<std::atomic<int>> runs_;
    std::vector<std::atomic<bool>> ended_;
    std::atomic<int> early_ = 0;
    PieceScheduler schedule_;
};

TEST(PieceScheduler, RandomGraphsRunEveryPieceOnceAfterItsPiecesBeforeAlikeOnAnyThreadCount) {
    const Shape shapes[] = {
        {0, 0, 1, false},     // nothing to run
        {1, 0, 2, false},     // one piece
        {500, 0, 3, false},   // all ready at once
        {300, 1, 4, false},   // a sparse forest
        {400, 3, 5, false},   // a few pieces-before each
        {200, 20, 6, false},  // dense, with repeated edges
        {300, 0, 7, true},    // one chain, declared last piece first
    };
    ComputePool one(1), two(2), eight(8);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.pieces) + " pieces, seed " + std::to_string(shape.seed));
        std::vector<std::uint64_t> reference;
        for (ComputePool* pool : {&one, &two, &eight}) {
            SCOPED_TRACE(std::to_string(pool->threads()) + " threads");
            Graph graph(shape);
            graph.run(*pool);
            const std::vector<std::uint64_t> values = graph.results();
            if (pool == &one) reference = values;
            EXPECT_EQ(values, reference);
            // The same schedule runs again.
            Graph again(shape);
            again.run(*pool);
            again.run(*pool);
            EXPECT_EQ(again.results(2), reference);
        }
    }
}

TEST(PieceScheduler, SchedulesRunSideBySideOnOnePoolAndFromInsideItsChunks) {
    // Two calls at once, each from a chunk of the pool, with the pool's
    // threads also busy in pieces that use the pool themselves.
    ComputePool pool(4);
    const Shape shapes[] = {{600, 2, 11, false}, {600, 2, 12, false}};
    std::vector<std::uint64_t> alone[2];
    for (int s = 0; s < 2; ++s) {
        Graph graph(shapes[s]);
        graph.run(pool);
        alone[s] = graph.results();
    }
    std::unique_ptr<Graph> graphs[] = {std::make_unique<Graph>(shapes[0]), std::make_unique<Graph>(shapes[1])};
    pool.parallelFor(2, 1, [&](std::size_t begin, std::size_t) { graphs[begin]->run(pool); });
    EXPECT_EQ(graphs[0]->results(), alone[0]);
    EXPECT_EQ(graphs[1]->results(), alone[1]);
}

TEST(PieceScheduler, OneThreadTakesTheLowestNumberedReadyPieceFirst) {
    // 3 waits for 0 and 1 for 3: once 0 has run, 3 comes before 4, which
    // has been ready from the start, and 1 before 4 too.
    ComputePool pool(1);
    std::vector<std::size_t> order;
    PieceScheduler schedule(5);
    schedule.after(3, 0);
    schedule.after(1, 3);
    schedule.run(pool, [&order](std::size_t p) { order.push_back(p); });
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 3, 1, 4}));
}

TEST(PieceScheduler, OnOneThreadTheFirstFailureStopsThePiecesAfterItAndReachesTheCaller) {
    ComputePool pool(1);
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"a failure", [] { throw std::runtime_error("piece 3 failed"); }},
        {"a cancellation", [] { throw CancellationError(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> ran;
        const PieceScheduler schedule(10);
        try {
            schedule.run(pool, [&](std::size_t p) {
                ran.push_back(p);
                if (p == 3) c.fail();
            });
            ADD_FAILURE() << "nothing thrown";
        } catch (const CancellationError&) {
            EXPECT_STREQ(c.name, "a cancellation");
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "piece 3 failed");
        }
        EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2, 3}));
    }
}

TEST(PieceScheduler, OnManyThreadsAFailureEndsTheRunOnlyOnceTheRunningPiecesHaveEnded) {
    // 0 throws while 1 runs beside it; 2 waits for 0 and so never runs. 1
    // ends a while after the throw: the caller hears of the failure only
    // then, and the pool stays whole.
    ComputePool pool(8);
    std::atomic<bool> besideStarted = false, thrown = false, besideEnded = false, waiterRan = false;
    PieceScheduler schedule(3);
    schedule.after(2, 0);
    const auto body = [&](std::size_t p) {
        switch (p) {
        case 0:
            while (!besideStarted) std::this_thread::yield();
            thrown = true;
            throw std::runtime_error("broken piece");
        case 1:
            besideStarted = true;
            while (!thrown) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            besideEnded = true;
            break;
        default:
            waiterRan = true;
        }
    };
    EXPECT_THROW(schedule.run(pool, body), std::runtime_error);
    EXPECT_TRUE(besideEnded);
    EXPECT_FALSE(waiterRan);

    std::atomic<int> after = 0;
    pool.parallelFor(100, 7, [&](std::size_t begin, std::size_t end) { after += static_cast<int>(end - begin); });
    EXPECT_EQ(after, 100);
}

TEST(PieceScheduler, CirclesAreRefusedBeforeAnyPieceRunsAndUnknownPiecesAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::size_t>> waits;  // piece, before
    };
    const Case cases[] = {
        {"a piece waiting for itself", {{2, 2}}},
        {"two waiting for each other", {{0, 1}, {1, 0}}},
        {"a circle behind pieces that could run", {{1, 0}, {2, 1}, {3, 2}, {1, 3}}},
    };
    ComputePool pool(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> ran = 0;
        PieceScheduler schedule(5);
        for (const auto& [piece, before] : c.waits) schedule.after(piece, before);
        EXPECT_THROW(schedule.run(pool, [&ran](std::size_t) { ++ran; }), std::logic_error);
        EXPECT_EQ(ran, 0);
    }
    PieceScheduler schedule(1);
    EXPECT_THROW(schedule.after(0, 1), std::out_of_range);
    EXPECT_THROW(schedule.after(1, 0), std::out_of_range);
}

}  // namespace
}  // namespace bc
