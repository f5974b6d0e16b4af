/*
 * Exercises the studio engine from start to processed samples, against a generated model folder.
 * The start tests damage, hide or mismatch the packs and check two results together: the kind of
 * failure thrown and the status text kept by the diagnostics. That status outlives an engine, so
 * the order of starts within a test matters. The processing tests pull samples through a reader
 * callback and check range refusal, output length, finite values, and which exceptions are
 * translated or passed on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engines/Studio/StudioEngine.h"
#include "engines/Studio/StudioFixture.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

using testing::StudioFolderFixture;

// A slow swell over a tone, plus a faint higher tone. The peak cannot pass 0.3 * 2 + 0.05 = 0.65,
// so the signal stays inside full scale.
std::vector<float> speech(std::int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i)
        x[std::size_t(i)] = 0.3f * std::sin(0.01f * float(i)) * (1 + std::sin(0.0003f * float(i))) + 0.05f * std::sin(1.1f * float(i));
    return x;
}

// A reader over `samples` that counts its calls and checks its bounds.
struct CountingReader {
    std::vector<float> samples;
    int calls = 0;
    SampleReader reader() {
        // The callback holds a pointer to this object, so the CountingReader must outlive every
        // use of it and must not be moved meanwhile.
        return [this](std::int64_t a, std::int64_t b) {
            // Counted before the bounds check, so a refused read still shows in the total.
            ++calls;
            // Ranges are half-open: b may equal the size, and a == b gives an empty vector.
            if (a < 0 || b > std::int64_t(samples.size()) || b < a) throw std::out_of_range("read beyond the channel");
            return std::vector<float>(samples.begin() + a, samples.begin() + b);
        };
    }
};

// Turns a failed start into its kind, so callers can compare it in one line. Exceptions of other
// types are not caught and fail the calling test.
StudioFailure::Kind startKind(const std::filesystem::path& folder, StudioEngine::Options options) {
    try {
        StudioEngine engine(folder, std::move(options));
    } catch (const StudioFailure& failure) {
        return failure.kind();
    }
    // FAIL() returns without a value and cannot be used in a non-void function, so the failure is
    // recorded here and a placeholder kind is returned.
    ADD_FAILURE() << "started";
    return StudioFailure::Kind::startFailed;
}

TEST(StudioEngineStart, MissingFilesOrDigestsLeaveTheStatusAlone) {
    const StudioFolderFixture fixture({1, 2, 1.0f}, false);
    // A known status first (a damaged start), which the missing cases must keep.
    StudioEngine::Options wrong = fixture.options();
    // The packs are intact; only the expected digest is wrong, which counts as damage and records
    // a status.
    wrong.extenderDigest = std::string(64, 'f');
    EXPECT_EQ(startKind(fixture.path(), wrong), StudioFailure::Kind::modelDamaged);
    const auto status = StudioDiagnostics::lastStatus();
    ASSERT_TRUE(status);

    StudioEngine::Options noDigests = fixture.options();
    // One empty digest is enough to make the model unavailable, even with every file in place.
    noDigests.networkDigest.clear();
    EXPECT_EQ(startKind(fixture.path(), noDigests), StudioFailure::Kind::modelUnavailable);
    EXPECT_EQ(startKind(fixture.path(), StudioEngine::Options{}), StudioFailure::Kind::modelUnavailable);  // this build: none
    for (std::string_view file : StudioModel::kFiles) {
        const std::filesystem::path path = fixture.path() / file, aside = fixture.path() / "aside";
        // Renaming within the folder hides one file at a time, and the rename back restores it
        // before the next pass, so each failure belongs to the file named in the message.
        std::filesystem::rename(path, aside);
        EXPECT_FALSE(StudioModel::filesPresent(fixture.path()));
        EXPECT_EQ(startKind(fixture.path(), fixture.options()), StudioFailure::Kind::modelUnavailable) << file;
        std::filesystem::rename(aside, path);
    }
    // Compared after all the missing cases, so a single one that wrote or cleared the status would
    // show.
    EXPECT_EQ(StudioDiagnostics::lastStatus(), status);
    EXPECT_TRUE(StudioModel::filesPresent(fixture.path()));
    EXPECT_EQ(StudioFailure::modelUnavailable().description(),
              "Studio\u2019s files are missing from this copy of Brindlecove. Reinstall the app to restore them.");
}

TEST(StudioEngineStart, DamagedPacksAreReportedFileByFile) {
    const StudioFolderFixture fixture({1, 2, 1.0f}, false);
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> damage;
        std::string bLine;  // the end of studio-b's line
    };
    const std::filesystem::path b = fixture.path() / "studio-b.pack";
    // Kept in memory to rebuild the pack after each kind of damage.
    const std::string original = fs::readFile(b, 1 << 28);
    // An empty last field marks the case where the pack cannot be read at all, which is matched by
    // the word "unreadable" instead.
    const Case cases[] = {
        {"flipped byte", [&](const auto&) { std::string s = original; s[100] ^= 1; fs::writeAtomically(b, s); }, "authentication failed"},
        {"truncated", [&](const auto&) { fs::writeAtomically(b, original.substr(0, 20)); }, "not a sealed model"},
        {"a folder", [&](const auto&) { std::filesystem::remove(b); std::filesystem::create_directory(b); }, ""},
    };
    for (const Case& c : cases) {
        c.damage(b);
        EXPECT_EQ(startKind(fixture.path(), fixture.options()), StudioFailure::Kind::modelDamaged) << c.what;
        const std::string status = StudioDiagnostics::lastStatus().value_or("");
        EXPECT_TRUE(status.starts_with("studio-a.pack: ")) << status;
        // The sound pack is still reported in full, so the check does not stop at, or hide behind,
        // the damaged one.
        EXPECT_NE(status.find(" bytes, opens and checksum ok; studio-b.pack: "), std::string::npos) << status;
        // Joining the expected text to "; app at /" proves it ends studio-b's entry and is not
        // found somewhere else in the status.
        if (!c.bLine.empty()) EXPECT_NE(status.find(c.bLine + "; app at /"), std::string::npos) << status;
        else EXPECT_NE(status.find("unreadable"), std::string::npos) << status;
        // The last case leaves a directory at this path, so it is removed as a tree before the
        // file is written again.
        std::filesystem::remove_all(b);
        fs::writeAtomically(b, original);
    }
    // The other digest: a checksum mismatch.
    StudioEngine::Options swapped = fixture.options();
    // Both packs still open, but each is compared with the other's digest.
    std::swap(swapped.networkDigest, swapped.extenderDigest);
    EXPECT_EQ(startKind(fixture.path(), swapped), StudioFailure::Kind::modelDamaged);
    EXPECT_NE(StudioDiagnostics::lastStatus().value_or("").find("checksum mismatch"), std::string::npos);
}

TEST(StudioEngineStart, RetriesOnceAndCleansTheErrorText) {
    const StudioFolderFixture fixture({1, 2, 1.0f}, false);
    StudioEngine::Options once = fixture.options();
    // Attempts are numbered from 1. Only the first throws, so the start must succeed on the
    // second.
    once.beforeAttempt = [](int attempt) {
        if (attempt == 1) throw std::runtime_error("[eval] transient at /build/mlx/backend/cpu/eval.cpp:42");
    };
    EXPECT_NO_THROW(StudioEngine(fixture.path(), once));
    // A start that recovers on its retry leaves no status behind.
    EXPECT_FALSE(StudioDiagnostics::lastStatus());

    StudioEngine::Options twice = fixture.options();
    // Throws on every attempt, so the retry is used up and the error reaches the caller.
    twice.beforeAttempt = [](int) {
        // Holds three source locations, with a tab before the second. Removing " at /a/b.h:7"
        // leaves "differ \t and", whose run of blanks must shrink to one space.
        throw std::runtime_error("[matmul] shapes at /x/y/ops.cpp:12 differ \t at /a/b.h:7 and at /c/d.mm:9");
    };
    try {
        StudioEngine engine(fixture.path(), twice);
        FAIL();
    } catch (const StudioFailure& failure) {
        EXPECT_EQ(failure.kind(), StudioFailure::Kind::startFailed);
        EXPECT_EQ(failure.detail(), "[matmul] shapes differ and");
        EXPECT_EQ(failure.description(), "Studio couldn\u2019t start on this computer ([matmul] shapes differ and). Use Fast "
                                         "for now, and send Help > View Diagnostics to support so it can be fixed.");
    }
    // The failure's detail, its description and the stored status all carry the same cleaned text.
    EXPECT_EQ(StudioDiagnostics::lastStatus(), "[matmul] shapes differ and");
    // A location is cut only if it has an absolute path, a C-family extension and a line number;
    // the last three rows each lack one of these. The third row shows that several locations in a
    // row are all cut.
    const struct {
        const char* in;
        const char* out;
    } texts[] = {
        {"plain", "plain"},
        {"x at /p/q.c:1", "x"},
        {"x at /p/q.cc:12 at /r.m:3", "x"},
        {"x at p/q.cpp:1", "x at p/q.cpp:1"},  // not an absolute path
        {"x at /p/q.py:1", "x at /p/q.py:1"},
        {"x at /p/q.cpp:", "x at /p/q.cpp:"},
    };
    for (const auto& t : texts) EXPECT_EQ(StudioDiagnostics::cleanedErrorText(t.in), t.out) << t.in;
}

// Shares one generated folder between the tests of this suite, so the packs are written once. Each
// test builds its own engine and must leave the folder as it found it, because later tests open
// the same files.
class StudioEngineProcess : public ::testing::Test {
protected:
    // Built without loadable halves, so these tests run the network in-process.
    static void SetUpTestSuite() { fixture_ = new StudioFolderFixture({1, 2, 1.0f}, false); }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    static StudioFolderFixture* fixture_;
};
StudioFolderFixture* StudioEngineProcess::fixture_ = nullptr;

TEST_F(StudioEngineProcess, RefusesBadRangesBeforeReading) {
    StudioEngine engine(fixture_->path(), fixture_->options());
    CountingReader reader{speech(1000)};
    // A negative start, an end one past the channel's 1000 samples, and an end before the start.
    for (auto [a, b] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {0, 1001}, {20, 10}}) {
        try {
            engine.process(a, b, 1000, std::nullopt, reader.reader(), neverCancelled);
            FAIL() << a << " " << b;
        } catch (const StudioFailure& failure) {
            EXPECT_EQ(failure.kind(), StudioFailure::Kind::invalidInput);
        }
    }
    // An empty range returns before the cancellation check is consulted; otherwise this callback
    // would throw.
    EXPECT_TRUE(engine.process(10, 10, 1000, std::nullopt, reader.reader(), [] { throw CancellationError(); }).empty());
    // Covers the three refused ranges and the empty one together.
    EXPECT_EQ(reader.calls, 0);
}

TEST_F(StudioEngineProcess, OddChannelsComeBackWholeAndFinite) {
    StudioEngine engine(fixture_->path(), fixture_->options());
    EXPECT_FALSE(engine.halvesAvailable());
    // Runs from a single sample, through the neighbours 960 and 961, to a length that is a
    // multiple of neither.
    for (std::int64_t n : {1, 960, 961, 7777}) {
        // Silence has no energy and the constant has no variation, so an unguarded division by
        // either would surface as NaN or infinity.
        for (const auto& samples : {speech(n), std::vector<float>(std::size_t(n), 0.0f), std::vector<float>(std::size_t(n), 0.25f)}) {
            CountingReader reader{samples};
            const std::vector<float> out = engine.process(0, n, n, std::nullopt, reader.reader(), neverCancelled);
            ASSERT_EQ(std::int64_t(out.size()), n);
            for (float v : out) ASSERT_TRUE(std::isfinite(v)) << n;
        }
    }
    // A square wave too.
    std::vector<float> square(20000);
    // The sign flips every 100 samples, giving a period of 200 with hard edges.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 100) % 2 ? 0.5f : -0.5f;
    CountingReader reader{square};
    // Starts and ends inside the channel: 19999 - 3 = 19996 samples must come back.
    const std::vector<float> out = engine.process(3, 19999, 20000, std::string("sq|ch0"), reader.reader(), neverCancelled);
    ASSERT_EQ(out.size(), 19996u);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(StudioEngineProcess, MapsFailuresAndPassesOthersThrough) {
    StudioEngine engine(fixture_->path(), fixture_->options());
    std::vector<float> poisoned = speech(5000);
    // A single NaN sample makes the whole request invalid input.
    poisoned[2500] = NAN;
    CountingReader nanReader{poisoned};
    try {
        engine.process(0, 5000, 5000, std::nullopt, nanReader.reader(), neverCancelled);
        FAIL();
    } catch (const StudioFailure& failure) {
        EXPECT_EQ(failure.kind(), StudioFailure::Kind::invalidInput);
    }
    // A type of the test's own, so the check below can tell the reader's exception from one
    // wrapped or replaced by the engine.
    struct ReadError : std::runtime_error {
        ReadError() : std::runtime_error("disk gone") {}
    };
    const SampleReader failing = [](std::int64_t, std::int64_t) -> std::vector<float> { throw ReadError(); };
    EXPECT_THROW(engine.process(0, 5000, 5000, std::nullopt, failing, neverCancelled), ReadError);
    // Cancellation at each check the engine makes: the chain's, the network's per piece.
    CountingReader reader{speech(5000)};
    // Stage 1 cancels at the first check and stage 2 at the second, so the engine must make at
    // least two checks for this input.
    for (int stage = 1; stage <= 2; ++stage) {
        int checks = 0;
        const CancellationCheck cancel = [&] {
            if (++checks == stage) throw CancellationError();
        };
        EXPECT_THROW(engine.process(0, 5000, 5000, std::nullopt, reader.reader(), cancel), CancellationError) << stage;
    }
}

}  // namespace
}  // namespace bc
