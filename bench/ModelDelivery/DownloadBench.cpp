// The downloader against the curl tool on loopback: a generated 512 MiB file
// served by the test server; our rate to every segment recorded and to the
// file verified, the bytes fetched again and the seconds lost when every
// connection drops at half way, and the downloader's peak memory at 128 and
// 512 MiB (it runs in a child process, so the server's copy of the file is
// not counted). The headline, last: our transfer rate divided by curl's.
//
// Usage: modeldelivery_bench [MiB]   (default 512)

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ModelDelivery/Downloader/ModelDownloader.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/LoopbackHttpServer.h"

namespace {

namespace fsys = std::filesystem;
using Seconds = std::chrono::duration<double>;
using bc::test::HttpRequest;
using bc::test::HttpResponse;

// Both constants also set the limit printed for the dropped run: 4 transfers of 8 MiB are
// 33,554,432 bytes.
constexpr std::int64_t kSegment = 8 * 1024 * 1024;
constexpr int kParallel = 4;
constexpr double kMiB = 1024.0 * 1024.0;

// The fixed seed gives the same bytes on every run. Words are written eight bytes at a time, and a
// remainder shorter than that would stay zero; the whole MiB that main asks for leave none.
std::shared_ptr<const std::string> generate(std::size_t bytes) {
    auto content = std::make_shared<std::string>(bytes, '\0');
    std::mt19937_64 random(2024);
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(content->data() + i, &word, 8);
    }
    return content;
}

// The child: one download, then "recorded verified" seconds on stdout.
int child(const std::string& url, const std::string& staging, std::int64_t bytes, const std::string& digest) {
    bc::DownloaderSettings settings;
    settings.segmentBytes = kSegment;
    settings.parallel = kParallel;
    settings.policy.allowLoopbackHttp = true;
    settings.waitForNetwork = false;
    bc::ModelDownloader downloader({{"model.bin", bytes, digest}}, url, staging, settings);
    const auto start = std::chrono::steady_clock::now();
    double recorded = 0;
    downloader.run(
        [&](const bc::DownloadEvent& event) {
            // Only the first Verifying event sets the time; the zero check keeps later ones from
            // moving it.
            if (std::holds_alternative<bc::download_event::Verifying>(event) && recorded == 0)
                recorded = Seconds(std::chrono::steady_clock::now() - start).count();
        },
        {});
    const double verified = Seconds(std::chrono::steady_clock::now() - start).count();
    // The peak of this program's own memory: getrusage would also count the
    // pages the parent shared with it before exec.
    long peakKiB = 0;
    std::ifstream status("/proc/self/status");
    // VmHWM is the peak resident size in KiB. The offset 6 skips the label "VmHWM:", and atol
    // passes over the blanks and stops before the unit.
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::atol(line.c_str() + 6);
    }
    // runChild parses exactly these three numbers, in this order, from the start of the output, so
    // nothing else may be printed to stdout before them.
    std::printf("%.6f %.6f %ld\n", recorded, verified, peakKiB);
    return 0;
}

struct ChildRun {
    double recorded = 0;
    double verified = 0;
    long peakKiB = 0;
};

// Starts this same program again in its child mode, with stdout going into a pipe, and blocks
// until it ends. The six arguments passed to execl, program name included, are what main checks
// for.
ChildRun runChild(const char* self, const std::string& url, const fsys::path& staging, std::int64_t bytes,
                  const std::string& digest) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        const std::string size = std::to_string(bytes);
        ::execl(self, self, "child", url.c_str(), staging.c_str(), size.c_str(), digest.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its own write end, or the read below would never see the end of the
    // output. Reading comes before waitpid, so the child cannot be stuck on a full pipe while the
    // parent waits for it.
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun run;
    // A failed exec arrives here as exit status 127. A child that ended well but printed fewer
    // than three numbers also stops the whole benchmark, as no figure could be trusted after it.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(out.c_str(), "%lf %lf %ld", &run.recorded, &run.verified, &run.peakKiB) != 3) {
        std::cerr << "download child failed (" << status << "): " << out << "\n";
        std::exit(1);
    }
    return run;
}

// Sum of the requested range lengths above the file's size.
std::int64_t refetched(const std::vector<HttpRequest>& requests, std::int64_t size) {
    // With a size of 100, requests for 0-49, 50-99 and 50-199 count 50 each, the last being
    // clamped to 99, which gives 150 asked and 50 fetched again. A range cut off midway counts in
    // full, and requests without a range add nothing.
    std::int64_t asked = 0;
    for (const HttpRequest& request : requests) {
        if (const auto range = request.range()) asked += std::min(range->second, size - 1) - range->first + 1;
    }
    return asked - size;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else, so the child neither generates the file nor starts a server,
    // and its peak memory stays its own.
    if (argc == 6 && std::string(argv[1]) == "child") {
        return child(argv[2], argv[3], std::atoll(argv[4]), argv[5]);
    }
    const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
    const std::int64_t large = mib * 1024 * 1024;
    // The small file is a prefix of the large one, so it can never be longer. With an argument of
    // 128 or less, both are the same size.
    const std::int64_t small = std::min<std::int64_t>(large, 128 * 1024 * 1024);
    const auto content = generate(static_cast<std::size_t>(large));
    const std::string digestLarge = bc::crypto::sha256Hex(std::string_view(*content));
    // Hashes the same prefix that the server hands out under /small/, so the child's verification
    // matches.
    const std::string digestSmall = bc::crypto::sha256Hex(std::string_view(*content).substr(0, static_cast<std::size_t>(small)));

    bc::test::LoopbackHttpServer server(
        [&](const HttpRequest& request) {
            // The path alone chooses the size. When both sizes are equal, the plain range response
            // already fits.
            const std::size_t size = request.target.rfind("/small/", 0) == 0 ? static_cast<std::size_t>(small)
                                                                              : content->size();
            if (size == content->size()) return bc::test::rangeResponse(content, request);
            // The first `small` bytes as a file of their own, without a copy.
            HttpResponse response = bc::test::rangeResponse(content, request);
            if (const auto range = request.range(); range && range->first < static_cast<std::int64_t>(size)) {
                // The end is clamped to the shorter file. With 128 MiB, a request for
                // 134217000-140000000 is answered as 134217000-134217727/134217728 with a body of
                // 728 bytes.
                const std::int64_t last = std::min<std::int64_t>(range->second, static_cast<std::int64_t>(size) - 1);
                response.status = 206;
                response.headers = {{"Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                          std::to_string(last) + "/" + std::to_string(size)}};
                response.body = bc::test::HttpBody{content, static_cast<std::size_t>(range->first),
                                                   static_cast<std::size_t>(last - range->first + 1)};
            }
            return response;
        },
        bc::test::LoopbackHttpServer::Budget{100'000, std::chrono::hours(1)});
    bc::fs::TemporaryFolder scratch = bc::fs::TemporaryFolder::create("DownloadBench-");

    // The curl tool, to a file on the same disk.
    const fsys::path curlOut = scratch.path() / "curl.bin";
    const std::string command = "curl -s -o '" + curlOut.string() + "' '" + server.url("/v3/model.bin") + "'";
    auto began = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::cerr << "curl failed\n";
        return 1;
    }
    const double curlSeconds = Seconds(std::chrono::steady_clock::now() - began).count();
    // The same made durable, as ours is (every segment flushed before it counts).
    const std::string flush = "sync -d '" + curlOut.string() + "'";
    if (std::system(flush.c_str()) != 0) std::cerr << "sync failed\n";
    // Measured from the same start as curlSeconds, so it covers the transfer and the flush
    // together. A failed sync is only reported, and the figure is still printed.
    const double curlDurableSeconds = Seconds(std::chrono::steady_clock::now() - began).count();
    fsys::remove(curlOut);
    const double curlRate = large / kMiB / curlSeconds;
    const double curlDurableRate = large / kMiB / curlDurableSeconds;

    // Ours, clean.
    const ChildRun clean = runChild(argv[0], server.url("/v3"), scratch.path() / "clean", large, digestLarge);
    fsys::remove_all(scratch.path() / "clean");
    // Only this run's peak memory is used, to set against the peak of the large run.
    const ChildRun smallRun = runChild(argv[0], server.url("/small"), scratch.path() / "small", small, digestSmall);
    fsys::remove_all(scratch.path() / "small");

    // Ours, with every connection cut once half the file has been sent.
    server.resetStatistics();
    // The trigger counts from here, so bytes sent in the earlier runs cannot set it off.
    const std::uint64_t sentBefore = server.bodyBytesSent();
    std::atomic<bool> finished{false};
    // Needs a thread of its own, since runChild blocks this one until the download ends. At 512
    // MiB it waits for 268,435,456 bytes, polling every millisecond, and then drops the
    // connections once.
    std::thread dropper([&] {
        while (!finished && server.bodyBytesSent() - sentBefore < static_cast<std::uint64_t>(large / 2))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The wait also ends when the download is over, and then there is nothing left to cut.
        if (!finished) server.dropConnections();
    });
    const ChildRun dropped = runChild(argv[0], server.url("/v3"), scratch.path() / "dropped", large, digestLarge);
    // Set before the join: if half the file was never sent, the dropper would otherwise poll
    // forever.
    finished = true;
    dropper.join();
    // Correct only if the log holds this run's requests alone, hence the reset before the run; the
    // clean run's ranges would otherwise count as fetched again.
    const std::int64_t again = refetched(server.requests(), large);

    std::printf("machine: shared and busy while measured; loopback, %lld MiB, %lld MiB segments, %d transfers\n",
                static_cast<long long>(mib), static_cast<long long>(kSegment >> 20), kParallel);
    std::printf("curl tool MiB/s: %.1f\n", curlRate);
    std::printf("curl tool then fdatasync MiB/s: %.1f\n", curlDurableRate);
    std::printf("ours to recorded MiB/s: %.1f\n", large / kMiB / clean.recorded);
    // The verified time includes the recorded time, so this rate cannot exceed the one above it.
    std::printf("ours to verified MiB/s: %.1f\n", large / kMiB / clean.verified);
    std::printf("verified / curl: %.2f\n", (large / kMiB / clean.verified) / curlRate);
    std::printf("dropped at 50%%: bytes fetched again: %lld (limit parallel x segment: %lld)\n",
                static_cast<long long>(again), static_cast<long long>(kParallel * kSegment));
    // The difference between two separate runs, so noise on the machine is part of it and can even
    // make it negative.
    std::printf("dropped at 50%%: seconds lost: %.2f\n", dropped.recorded - clean.recorded);
    // Similar peaks at the two sizes show that memory does not grow with the file.
    std::printf("peak RSS at %lld MiB: %.1f MiB\n", static_cast<long long>(small >> 20), smallRun.peakKiB / 1024.0);
    std::printf("peak RSS at %lld MiB: %.1f MiB\n", static_cast<long long>(mib), clean.peakKiB / 1024.0);
    std::printf("transfer ours / (curl then fdatasync): %.2f\n", (large / kMiB / clean.recorded) / curlDurableRate);
    // Above 1 means ours was faster. It sets our rate to the last segment recorded against curl
    // without the flush; the line before it uses the flushed time.
    std::printf("transfer ours / curl: %.2f\n", (large / kMiB / clean.recorded) / curlRate);
    return 0;
}
