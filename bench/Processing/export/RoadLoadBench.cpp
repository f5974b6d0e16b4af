// The whole road (prepare, clean with the fast model, voice polish, export
// to m4a) on 60 s of stereo speech, idle and under load, from one run:
//   road idle, with 8 CPU-bound spinner processes (started and stopped
//   here), loaded over idle, on 2 cores (taskset), the bare engine on one
//   thread, and last the loaded over idle ratio again as the headline.
// Every road runs in a child process of its own (a fresh pool sized to what
// the child may use, fresh stores, nothing cached), timed from outside.
// The same road as before this program's threading (BLAS threads = cores,
// no compute pool) is timed idle and loaded too, for the comparison.
//
// Usage: processing_road_load_bench            the figures above
//        processing_road_load_bench hour       1 hour of stereo: wall time, peak RSS and each stage's wall time
//        processing_road_load_bench stages     one idle road, each stage's wall time
// Prints `name: value` lines, first the forms of the fast engine's kernels
// that ran. Needs the build's fast pack; espeak-ng and sox for the speech
// (synthetic voice otherwise).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "FastPackDigest.h"
#include "Processing/Export/MediaExport.h"
#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/DeepFilter/HotKernels.h"
#include "engines/ModelVault/ModelVault.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "StereoRecording.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::filesystem::path packPath() {
    return std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Mono speech at 48 kHz from espeak-ng, or a voice-like tone without it.
std::vector<float> voice(const std::filesystem::path& folder) {
    const auto wav = folder / "speech.wav";
    const auto raw = folder / "speech.f32";
    const std::string speak = "espeak-ng -v en-us -w " + quoted(wav) +
                              " 'A benchmark needs a voice that keeps talking, so this one reads a long sentence "
                              "about weather, trains, gardens and the price of bread.' > /dev/null 2>&1";
    const std::string convert = "sox " + quoted(wav) + " -r 48000 -c 1 -e floating-point -b 32 -t raw " + quoted(raw) +
                                " > /dev/null 2>&1";
    std::vector<float> samples;
    if (std::system(speak.c_str()) == 0 && std::system(convert.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        float v;
        while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
    }
    if (samples.empty()) {
        samples.resize(48000 * 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            samples[i] = static_cast<float>(0.2 * (0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t)) * std::sin(2 * M_PI * 180.0 * t));
        }
    }
    return samples;
}

// Stereo speech with a different noise on each channel.
void writeRecording(const std::filesystem::path& path, std::int64_t frames, const std::vector<float>& speech) {
    bc::bench::writeStereoRecording(path, frames, speech, {0.5f, 0.8f, 0.03f, 7});
}

// Wall time of each stage of one road, from its progress reports: the
// mixing pass (with the AAC encoder running alongside) reports `writing` up
// to 1; what follows is the encoder finishing what is queued, the check of
// the file and the move into place.
class StageClock {
public:
    StageClock() : start_(Clock::now()), last_(start_) {}

    void mark(const char* name) {
        const auto now = Clock::now();
        spans_.emplace_back(name, seconds(now - last_));
        last_ = now;
    }
    void report(const bc::ProcessingProgress& progress) {
        const std::lock_guard lock(mutex_);  // reports may come from the pool's threads
        using Stage = bc::ProcessingProgress::Stage;
        if (progress.stage == Stage::polishing && !polishing_) {
            polishing_ = true;
            mark("clean_s");
        } else if (progress.stage == Stage::writing && !writing_) {
            writing_ = true;
            mark(polishing_ ? "polish_plan_s" : "clean_s");
        } else if (progress.stage == Stage::writing && progress.fraction >= 1.0 && !mixed_) {
            mixed_ = true;
            mark("polish_render_mix_s");
        }
    }
    void print() const {
        for (const auto& [name, value] : spans_) std::fprintf(stderr, "stage_%s: %.3f\n", name, value);
        std::fprintf(stderr, "stage_total_s: %.3f\n", seconds(last_ - start_));
    }

private:
    std::mutex mutex_;
    Clock::time_point start_, last_;
    bool polishing_ = false, writing_ = false, mixed_ = false;
    std::vector<std::pair<const char*, double>> spans_;
};

// Child: one road from scratch; prints its audio length (and with `stages`
// each stage's wall time on stderr).
int roadOnce(const std::filesystem::path& input, bool stages = false) {
    const auto scratch = bc::fs::TemporaryFolder::create("road-bench-");
    StageClock clock;
    bc::MediaService media;
    bc::EnhancementService::Configuration configuration;
    configuration.stores = bc::EnhancedCache::Location{scratch.path() / "EnhancedAudio", bc::StorageProbe::system()};
    bc::EnhancementService enhancement(std::move(configuration));
    const auto prepared = media.prepare(input, std::nullopt);
    clock.mark("prepare_s");
    bc::ExportSettings settings;
    settings.destination = scratch.path() / "export.m4a";
    settings.weights = packPath();
    settings.amount = 0.8f;
    settings.polish.enabled = true;
    if (stages) settings.progress = [&clock](const bc::ProcessingProgress& progress) { clock.report(progress); };
    bc::MediaExport(media, enhancement).run(*prepared, settings);
    clock.mark("encode_tail_s");
    if (stages) clock.print();
    std::printf("%.3f\n", prepared->duration());
    return 0;
}

// Child: the bare engine over both channels of the input.
int engineOnce(const std::filesystem::path& input) {
    bc::media::AudioFileReader reader(input);
    const auto audio = reader.read(0, reader.frames());
    const bc::DeepFilterNet3 engine(bc::ModelVault::loadArrays(packPath(), kFastPackDigest), 500);
    (void)engine.process(std::span<const float>(audio.front().data(), 48000), bc::neverCancelled);  // warm-up
    const auto start = Clock::now();
    std::vector<std::span<const float>> channels(audio.begin(), audio.end());
    (void)engine.processChannels(channels, bc::neverCancelled);
    std::printf("%.3f\n", seconds(Clock::now() - start));
    return 0;
}

struct ChildRun {
    bool ok = false;
    double wall = 0;      // seconds, measured here
    double printed = 0;   // what the child printed
    double peakRssMiB = 0;
};

// Runs this program as `mode input` with `environment` (NAME=VALUE pairs)
// under `prefix` (a command such as taskset), timing it from here.
ChildRun runChild(const std::string& self, const std::string& mode, const std::filesystem::path& input,
                  const std::vector<std::string>& environment, const std::vector<std::string>& prefix) {
    const auto output = input.parent_path() / "child-output.txt";
    std::fflush(stdout);  // nothing buffered may be written twice
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const std::string& pair : environment) ::putenv(const_cast<char*>(pair.c_str()));
        if (std::freopen(output.c_str(), "w", stdout) == nullptr) ::_exit(127);
        std::vector<std::string> words = prefix;
        words.insert(words.end(), {self, mode, input.string()});
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ChildRun run;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.wall = seconds(Clock::now() - start);
    run.peakRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::ifstream in(output);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && (in >> run.printed);
    return run;
}

// CPU-bound processes that spin until stopped.
class Spinners {
public:
    explicit Spinners(int count) {
        std::fflush(stdout);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long long counter = 0;
                for (;;) counter = counter + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them take the cores
    }
    ~Spinners() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

private:
    std::vector<pid_t> pids_;
};

// Before this program's threading: BLAS on all cores, no compute pool.
std::vector<std::string> previousDefaults() {
    const unsigned cores = bc::usableCores();
    return {"BRINDLECOVE_BLAS_THREADS=" + std::to_string(std::min(cores, 8u)), "BRINDLECOVE_COMPUTE_THREADS=1"};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--road" && argc > 2) return roadOnce(argv[2]);
    if (mode == "--stages" && argc > 2) return roadOnce(argv[2], true);
    if (mode == "--engine" && argc > 2) return engineOnce(argv[2]);
    if (!std::filesystem::exists(packPath())) {
        std::printf("road_load_bench: skipped (no fast pack)\n");
        return 0;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto folder = bc::fs::TemporaryFolder::create("road-load-bench-");
    const auto input = folder.path() / "speech.caf";
    const bool hour = mode == "hour";
    const double audio = hour ? 3600.0 : 60.0;
    writeRecording(input, static_cast<std::int64_t>(audio * 48000), voice(folder.path()));

    std::printf("usable_cores: %u\n", bc::usableCores());
    std::printf("%s", bc::dfn::kernelFormLines().c_str());
    std::printf("audio_s: %.0f\n", audio);
    if (mode == "stages") {
        // The child's stage lines go to stderr, which it shares with this process.
        const ChildRun road = runChild(self, "--stages", input, {}, {});
        if (!road.ok) return std::printf("road: failed\n"), 1;
        std::printf("idle_road_s: %.3f\n", road.wall);
        return 0;
    }
    if (hour) {
        // The stage lines of the child go to stderr, as with `stages`.
        const ChildRun road = runChild(self, "--stages", input, {}, {});
        if (!road.ok) return std::printf("road: failed\n"), 1;
        std::printf("hour_road_s: %.2f\n", road.wall);
        std::printf("hour_road_rtf: %.1f\n", audio / road.wall);
        std::printf("hour_peak_rss_mib: %.0f\n", road.peakRssMiB);
        return 0;
    }

    const ChildRun idle = runChild(self, "--road", input, {}, {});
    ChildRun loaded, previousIdle, previousLoaded;
    previousIdle = runChild(self, "--road", input, previousDefaults(), {});
    {
        const Spinners spinners(8);
        loaded = runChild(self, "--road", input, {}, {});
        previousLoaded = runChild(self, "--road", input, previousDefaults(), {});
    }
    const ChildRun twoCores = runChild(self, "--road", input, {}, {"taskset", "-c", "0,1"});
    const ChildRun engine = runChild(self, "--engine", input, {"BRINDLECOVE_COMPUTE_THREADS=1"}, {});
    if (!idle.ok || !loaded.ok || !twoCores.ok || !engine.ok) {
        std::printf("road: failed\n");
        return 1;
    }
    std::printf("idle_road_s: %.3f\n", idle.wall);
    std::printf("idle_road_rtf: %.1f\n", audio / idle.wall);
    std::printf("loaded_road_s: %.3f\n", loaded.wall);
    std::printf("loaded_road_rtf: %.1f\n", audio / loaded.wall);
    std::printf("loaded_over_idle: %.2f\n", loaded.wall / idle.wall);
    std::printf("two_core_road_s: %.3f\n", twoCores.wall);
    std::printf("two_core_road_rtf: %.1f\n", audio / twoCores.wall);
    std::printf("bare_engine_one_thread_s: %.3f\n", engine.printed);
    std::printf("bare_engine_one_thread_rtf: %.1f\n", audio / engine.printed);
    if (previousIdle.ok && previousLoaded.ok) {
        std::printf("previous_threading_idle_road_s: %.3f\n", previousIdle.wall);
        std::printf("previous_threading_loaded_road_s: %.3f\n", previousLoaded.wall);
        std::printf("previous_threading_loaded_over_idle: %.2f\n", previousLoaded.wall / previousIdle.wall);
    }
    std::printf("loaded_over_idle_ratio: %.2f\n", loaded.wall / idle.wall);
    return 0;
}
