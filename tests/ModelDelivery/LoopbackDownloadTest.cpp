// The downloader against a scripted server on 127.0.0.1: whole runs, every
// kind of fault once, back-off, the limit on hopeless answers, redirects,
// files that change on the server, network loss, space and cancellation.

#include "ModelDelivery/Downloader/ModelDownloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DownloadTestSupport.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/LoopbackHttpServer.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using namespace std::chrono_literals;

// 64 KiB. settings() gives this value to the downloader and Model::segments() counts with it; the
// expected request counts hold only while the two agree.
constexpr std::int64_t kSegment = 64 * 1024;

struct Model {
    std::map<std::string, std::shared_ptr<const std::string>> contents;
    std::vector<DownloadFile> files;

    // The entry has to be made first: it hashes the content, which the next statement moves away.
    // The map key is the request target that results from a base URL ending in /models/v3.
    void add(const std::string& path, std::string content) {
        files.push_back(test::entryFor(path, content));
        contents["/models/v3/" + path] = std::make_shared<const std::string>(std::move(content));
    }
    HttpResponse answer(const HttpRequest& request) const {
        const auto found = contents.find(request.target);
        if (found == contents.end()) return HttpResponse::text(404);
        return test::rangeResponse(found->second, request);
    }
    // The number of requests a faultless run from nothing is expected to send. For standardModel()
    // it is 7: six for the encoder file, one for the decoder file and none for the empty one.
    std::int64_t segments() const {
        std::int64_t count = 0;
        for (const auto& file : files) count += segmentCount(file.bytes, kSegment);
        return count;
    }
};

// One file with a short last segment (1234 bytes), one of exactly one segment and one with no
// bytes at all; together 6 * 65536 + 1234 = 394450 bytes.
Model standardModel() {
    Model model;
    model.add("encoder.mlpackage/Data/weights.bin", test::bytesOf(5 * kSegment + 1234, 11));
    model.add("decoder.mlpackage/model.mil", test::bytesOf(kSegment, 12));
    model.add("empty.json", "");
    return model;
}

struct Outcome {
    std::optional<DownloadFailure> failure;
    bool cancelled = false;
    bool succeeded() const { return !failure && !cancelled; }
};

// GoogleTest builds a new fixture for each test, so folder, delays and events start empty there,
// but they carry over between runs inside one test. staging is initialised from scratch and has to
// be declared after it.
class LoopbackDownload : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("LoopbackDownload-");
    fsys::path staging = scratch.path() / "v3-download";
    std::shared_ptr<test::FakePathMonitor::Shared> path = std::make_shared<test::FakePathMonitor::Shared>();
    std::mutex delaysMutex;
    std::vector<double> delays;
    test::EventLog events;

    // The lambdas hold a pointer to the fixture, so the settings must not outlive it. Back-off
    // costs no time with them: the chosen delay is recorded and a wait of zero returned.
    DownloaderSettings settings() {
        DownloaderSettings s;
        s.segmentBytes = kSegment;
        s.parallel = 4;
        s.policy.allowLoopbackHttp = true;
        s.reporterInterval = 20ms;
        s.lowSpeedTime = 1s;
        s.backOff = [this](double seconds) {
            std::lock_guard lock(delaysMutex);
            delays.push_back(seconds);
            return std::chrono::nanoseconds::zero();
        };
        s.pathMonitor = [this] { return std::make_unique<test::FakePathMonitor>(path); };
        s.availableBytes = [](const fsys::path&) { return std::optional<std::uint64_t>(1ull << 40); };
        return s;
    }

    // Each call makes a new downloader over the same staging folder. A second call therefore
    // continues from what the first left there; a test that wants a fresh start removes the folder
    // first.
    Outcome run(const Model& model, const std::string& base, DownloaderSettings s, StopToken stop = {}) {
        ModelDownloader downloader(model.files, base, staging, std::move(s));
        Outcome outcome;
        try {
            downloader.run(std::ref(events), stop);
        } catch (const DownloadFailure& failure) {
            outcome.failure = failure;
        } catch (const CancellationError&) {
            outcome.cancelled = true;
        }
        return outcome;
    }

    void expectInstalled(const Model& model) {
        for (const auto& file : model.files) {
            EXPECT_EQ(test::readAll(staging / file.path), *model.contents.at("/models/v3/" + file.path)) << file.path;
            EXPECT_FALSE(fsys::exists(staging / (file.path + ".part"))) << file.path;
        }
    }
};

TEST_F(LoopbackDownload, WholeRunFetchesEachRangeOnceWithinTheParallelLimit) {
    const Model model = standardModel();
    // The first answers wait (a few seconds at most) until four requests are
    // open at once, so the parallel limit is reached whatever the machine's load.
    std::mutex gateMutex;
    std::condition_variable gate;
    int arrived = 0;
    // Requests 1 to 3 sleep here, the fourth wakes them, and from the fifth on nobody waits. If
    // fewer than four come, the wait ends after five seconds and the run goes on, so the test
    // fails at the peak check instead of hanging.
    LoopbackHttpServer server([&](const HttpRequest& r) {
        std::unique_lock lock(gateMutex);
        if (++arrived <= 4) {
            gate.notify_all();
            gate.wait_for(lock, 5s, [&] { return arrived >= 4; });
        }
        return model.answer(r);
    });
    const Outcome outcome = run(model, server.url("/models/v3"), settings());
    ASSERT_TRUE(outcome.succeeded()) << (outcome.failure ? outcome.failure->description() : "cancelled");
    expectInstalled(model);

    const auto requests = server.requests();
    std::set<std::pair<std::string, std::pair<std::int64_t, std::int64_t>>> ranges;
    for (const HttpRequest& request : requests) {
        EXPECT_EQ(request.header("accept-encoding"), "identity");
        EXPECT_FALSE(request.header("if-range"));
        ASSERT_TRUE(request.range());
        ranges.insert({request.target, *request.range()});
    }
    // Seven requests, as many as there are segments, and no duplicates among them: a repeated
    // range would make the set smaller than the list.
    EXPECT_EQ(static_cast<std::int64_t>(requests.size()), model.segments());
    EXPECT_EQ(ranges.size(), requests.size());
    EXPECT_EQ(server.peakConcurrency(), 4);

    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    const std::int64_t total = 6 * kSegment + 1234;
    // The first event reports nothing done; the last one, which follows Verifying, reports the
    // full total.
    EXPECT_EQ(all.front(), DownloadEvent(download_event::Progress{0, total}));
    EXPECT_EQ(all.back(), DownloadEvent(download_event::Progress{total, total}));
    EXPECT_EQ(events.only<download_event::Verifying>().size(), 1u);
    EXPECT_TRUE(events.only<download_event::Retrying>().empty());

    // A second downloader finds everything done and asks for nothing.
    server.resetStatistics();
    EXPECT_TRUE(run(model, server.url("/models/v3"), settings()).succeeded());
    EXPECT_EQ(server.requestCount(), 0u);
    EXPECT_EQ(savedBytes(model.files, staging, kSegment), total);
}

TEST_F(LoopbackDownload, EachFaultOnceThenSuccess) {
    using Cut = HttpResponse::Cut;
    // spoil changes a correct answer in place. retried tells whether the fault must cost one
    // back-off; it is false for the slow drip alone, which delivers every byte.
    struct Fault {
        const char* name;
        std::function<void(HttpResponse&)> spoil;
        bool retried = true;
    };
    const Fault faults[] = {
        {"drop in the headers", [](HttpResponse& r) { r.cutInHeaders = 20; }},
        {"drop mid-body", [](HttpResponse& r) { r.cutInBody = 1000; }},
        {"reset mid-body", [](HttpResponse& r) { r.cutInBody = 1000, r.cut = Cut::reset; }},
        {"reset before any byte", [](HttpResponse& r) { r.cutInHeaders = 0, r.cut = Cut::reset; }},
        // Nothing after the headers: curl averages the speed over a few seconds,
        // so a stall after some bytes would take longer to be cut.
        {"stall after the headers", [](HttpResponse& r) { r.cutInBody = 0, r.cut = Cut::stall; }},
        {"short body with a matching length",
         [](HttpResponse& r) {
             // Content-Range was written before this and still names 65536 bytes while 65535
             // arrive, so the gap shows when the body is counted against the requested range.
             r.body.length -= 1;
             r.closeAfter = true;
         }},
        {"longer body without a length",
         [](HttpResponse& r) {
             // The old view is copied into the new string before the body is replaced. Without a
             // length, HTTP/1.1 marks the end of such a body by closing the connection, hence
             // closeAfter.
             r.body = test::HttpBody::of(std::string(r.body.view()) + "overflow");
             r.contentLength = false;
             r.closeAfter = true;
         }},
        {"wrong Content-Length",
         [](HttpResponse& r) { r.headers.emplace_back("Content-Length", std::to_string(r.body.length + 1)); }},
        {"Content-Range with another total",
         [](HttpResponse& r) {
             // The total 328914 becomes 3289140, which contradicts the size in the table.
             for (auto& [k, v] : r.headers)
                 if (k == "Content-Range") v += "0";
         }},
        {"Content-Range with other spacing",
         [](HttpResponse& r) {
             // Position 5 is just after the word "bytes", so two spaces separate it from the
             // numbers. The test expects even this to be refused and fetched again.
             for (auto& [k, v] : r.headers)
                 if (k == "Content-Range") v.insert(5, " ");
         }},
        {"no Content-Range", [](HttpResponse& r) { std::erase_if(r.headers, [](auto& h) { return h.first == "Content-Range"; }); }},
        {"200 for a part", [](HttpResponse& r) { r.status = 200; }},
        {"gzip encoding", [](HttpResponse& r) { r.headers.emplace_back("Content-Encoding", "gzip"); }},
        {"503", [](HttpResponse& r) { r = HttpResponse::text(503, "busy"); }},
        {"500", [](HttpResponse& r) { r = HttpResponse::text(500); }},
        {"429", [](HttpResponse& r) { r = HttpResponse::text(429); }},
        {"408", [](HttpResponse& r) { r = HttpResponse::text(408); }},
        {"425", [](HttpResponse& r) { r = HttpResponse::text(425); }},
        {"slow drip", [](HttpResponse& r) { r.dripBytes = 8192, r.dripInterval = 2ms; }, false},
    };
    const Model model = standardModel();
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Segments left by the previous fault would be resumed, and the range to spoil might not
        // be requested at all.
        fsys::remove_all(staging);
        delays.clear();
        // Set through exchange() by the first request for the chosen range, so exactly one answer
        // is spoiled even when several are made at once. The retry of that range then gets the
        // correct answer.
        std::atomic<bool> fired{false};
        LoopbackHttpServer server([&](const HttpRequest& request) {
            HttpResponse response = model.answer(request);
            // The second segment of the large file, once.
            if (request.range() && request.range()->first == kSegment && request.target.find("weights") != std::string::npos &&
                !fired.exchange(true))
                fault.spoil(response);
            return response;
        });
        const Outcome outcome = run(model, server.url("/models/v3"), settings());
        ASSERT_TRUE(outcome.succeeded()) << (outcome.failure ? outcome.failure->description() : "cancelled");
        expectInstalled(model);
        EXPECT_TRUE(fired);
        // One back-off for the spoiled answer and none for the other segments. The drip sends its
        // 65536 bytes as 8 pieces 2 ms apart and should only take longer.
        EXPECT_EQ(delays.size(), fault.retried ? 1u : 0u);
        EXPECT_FALSE(server.budgetExceeded());
    }
}

TEST_F(LoopbackDownload, BackOffGrowsWithConsecutiveFailuresAndResetsOnSuccess) {
    Model model;
    model.add("two.bin", test::bytesOf(2 * kSegment, 3));
    // Answer index -> fail? 0 1 fail, 2 good, 3..9 fail, then good.
    LoopbackHttpServer server([&](const HttpRequest& request) {
        const std::size_t i = request.index;
        if (i <= 1 || (i >= 3 && i <= 9)) return HttpResponse::text(503);
        return model.answer(request);
    });
    DownloaderSettings s = settings();
    // One worker makes the request index the order of events: failures at 0 and 1, the first
    // segment at 2, failures at 3 to 9, the second segment at 10.
    s.parallel = 1;
    ASSERT_TRUE(run(model, server.url("/models/v3"), s).succeeded());
    // The upper ends double from 1 second and stop at 32; each lower end is 0.6 of the upper, so a
    // delay may vary inside its band. The third entry is back at 0.6 to 1 because request 2
    // succeeded. Seven failures follow, with upper ends 1, 2, 4, 8, 16, 32, 32.
    const std::vector<std::pair<double, double>> bands{{0.6, 1}, {1.2, 2}, {0.6, 1},   {1.2, 2},  {2.4, 4},
                                                       {4.8, 8}, {9.6, 16}, {19.2, 32}, {19.2, 32}};
    ASSERT_EQ(delays.size(), bands.size());
    const auto retrying = events.only<download_event::Retrying>();
    ASSERT_EQ(retrying.size(), bands.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
        EXPECT_GE(delays[i], bands[i].first) << i;
        EXPECT_LE(delays[i], bands[i].second) << i;
        EXPECT_EQ(retrying[i].seconds, delays[i]);
    }
}

// An answer counts here as hopeless when it arrives but cannot be used, such as a 200 for a part
// or an unwanted encoding. The scripts pin down how the row is counted: a good segment clears it,
// while a dropped connection neither adds to it nor clears it.
TEST_F(LoopbackDownload, EightHopelessAnswersInARowEndTheRun) {
    Model model;
    model.add("big.bin", test::bytesOf(3 * kSegment, 4));
    struct Script {
        const char* name;
        std::function<HttpResponse(const HttpRequest&, const Model&)> answer;
        std::optional<int> failedWith;
        std::optional<std::size_t> requests;
    };
    const Script scripts[] = {
        {"range ignored", [](const HttpRequest&, const Model& m) {
             // A request built without a Range header gets the whole file with status 200, which
             // is the status the failure then reports.
             HttpRequest whole;
             whole.target = "/models/v3/big.bin";
             return m.answer(whole);
         }, 200, 8},
        {"seven bad, then good, repeatedly", [](const HttpRequest& r, const Model& m) {
             HttpResponse response = m.answer(r);
             // Requests 7, 15 and 23 are good, each coming after seven bad ones, and bring one
             // segment each: 3 * 8 = 24 requests.
             if (r.index % 8 != 7) response.headers.emplace_back("Content-Encoding", "br");
             return response;
         }, std::nullopt, 24},
        {"drops do not break the row", [](const HttpRequest& r, const Model& m) {
             HttpResponse response = m.answer(r);
             // Even indices count towards the row, odd ones do not. The eighth even index is 14,
             // so the run ends after 15 requests.
             if (r.index % 2 == 0) response.status = 200;  // hopeless
             else response.cutInBody = 10;                  // transport
             return response;
         }, 200, 15},
        {"404 at once", [](const HttpRequest&, const Model&) { return HttpResponse::text(404); }, 404, std::nullopt},
        {"403 at once", [](const HttpRequest&, const Model&) { return HttpResponse::text(403); }, 403, std::nullopt},
        {"416 at once", [](const HttpRequest&, const Model&) { return HttpResponse::text(416); }, 416, std::nullopt},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        fsys::remove_all(staging);
        LoopbackHttpServer server([&](const HttpRequest& r) { return script.answer(r, model); });
        DownloaderSettings s = settings();
        s.parallel = 1;
        const Outcome outcome = run(model, server.url("/models/v3"), s);
        if (script.failedWith) {
            ASSERT_TRUE(outcome.failure);
            EXPECT_EQ(*outcome.failure, DownloadFailure::unavailable(*script.failedWith));
            // The record exists even though no segment was completed. operator[] gives an empty
            // set when the file has no entry, so both forms of "nothing done" pass.
            EXPECT_EQ(ResumeRecord::read(staging / "progress.json")->done["big.bin"].size(), 0u);
        } else {
            EXPECT_TRUE(outcome.succeeded());
        }
        if (script.requests) {
            EXPECT_EQ(server.requestCount(), *script.requests);
        }
    }
    EXPECT_EQ(DownloadFailure::unavailable(404).description(),
              "The download server isn’t providing the model right now (error 404). Please try again later.");
}

TEST_F(LoopbackDownload, RedirectsOnlyToAllowedTargetsAndAtMostTen) {
    Model model;
    model.add("m.bin", test::bytesOf(kSegment + 10, 5));
    std::string base;
    const auto hop = [&](int status, std::string location) {
        HttpResponse response = HttpResponse::text(status, "moved");
        response.headers.emplace_back("Location", std::move(location));
        return response;
    };
    struct Case {
        const char* name;
        int hops;  // /hop/N/... -> /hop/N-1/... -> /models/v3/...
        std::string finalTarget;
        std::optional<int> failedWith;
    };
    LoopbackHttpServer server([&](const HttpRequest& request) {
        const std::string& t = request.target;
        // For base /hop/10/x the target is /hop/10/x/m.bin: n is 10 and rest is /x/m.bin, so the
        // answer points to /hop/9/x/m.bin. At n = 1 the last part, /m.bin, is put after
        // /models/v3. A base with N therefore takes N redirects.
        if (t.rfind("/hop/", 0) == 0) {
            const auto slash = t.find('/', 5);
            const int n = std::stoi(t.substr(5, slash - 5));
            const std::string rest = t.substr(slash);
            return hop(302, n > 1 ? "/hop/" + std::to_string(n - 1) + rest : "/models/v3" + rest.substr(rest.rfind('/')));
        }
        // The two targets point at each other. The closing slash in the prefix keeps /loop2/ from
        // matching the /loop/ test.
        if (t.rfind("/loop/", 0) == 0) return hop(307, "/loop2" + t.substr(5));
        if (t.rfind("/loop2/", 0) == 0) return hop(307, "/loop" + t.substr(6));
        // Targets the downloader must not follow. The failure carries the status of the redirect
        // it stopped at, and the ftp, file and other-host answers each use a different one, so the
        // check tells them apart.
        if (t.rfind("/ftp/", 0) == 0) return hop(301, "ftp://127.0.0.1/m.bin");
        if (t.rfind("/file/", 0) == 0) return hop(308, "file:///etc/passwd");
        if (t.rfind("/away/", 0) == 0) return hop(303, "http://forbidden.invalid/m.bin");
        if (t.rfind("/bare/", 0) == 0) return HttpResponse::text(302);
        return model.answer(request);
    });
    struct Route {
        const char* name;
        std::string base;
        std::optional<int> failedWith;
    };
    const Route routes[] = {
        {"one hop", server.url("/hop/1/x"), std::nullopt},
        {"ten hops", server.url("/hop/10/x"), std::nullopt},
        {"eleven hops", server.url("/hop/11/x"), 302},
        {"a loop", server.url("/loop/x"), 307},
        {"to ftp", server.url("/ftp/x"), 301},
        {"to a file", server.url("/file/x"), 308},
        {"to another host over http", server.url("/away/x"), 303},
        {"without a target", server.url("/bare/x"), 302},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        fsys::remove_all(staging);
        server.resetStatistics();
        const Outcome outcome = run(model, route.base, settings());
        if (route.failedWith) {
            ASSERT_TRUE(outcome.failure);
            EXPECT_EQ(*outcome.failure, DownloadFailure::unavailable(*route.failedWith));
        } else {
            ASSERT_TRUE(outcome.succeeded());
            EXPECT_EQ(test::readAll(staging / "m.bin"), *model.contents.begin()->second);
        }
        for (const HttpRequest& request : server.requests()) {
            EXPECT_NE(request.header("host").value_or(""), "forbidden.invalid");
        }
    }
}

TEST_F(LoopbackDownload, ChangedFileIsFetchedAnewAndAThirdMismatchIsCorrupted) {
    Model model;
    // Same size as the new file but other bytes: lengths and ranges agree, so it takes the hash or
    // the ETag to tell them apart.
    const std::string before = test::bytesOf(3 * kSegment, 6);
    model.add("m.bin", test::bytesOf(3 * kSegment, 7));  // the table names the new file
    const auto oldContent = std::make_shared<const std::string>(before);
    const auto newContent = model.contents.begin()->second;
    {
        // The server swaps files (new ETag) after the first answer.
        LoopbackHttpServer server([&](const HttpRequest& request) {
            HttpResponse response = test::rangeResponse(request.index == 0 ? oldContent : newContent, request);
            response.headers.emplace_back("ETag", request.index == 0 ? "\"old\"" : "\"new\"");
            return response;
        });
        DownloaderSettings s = settings();
        s.parallel = 1;
        ASSERT_TRUE(run(model, server.url("/models/v3"), s).succeeded());
        EXPECT_EQ(test::readAll(staging / "m.bin"), *newContent);
        // Three requests build a file out of one old and two new segments, whose hash does not
        // match; all three segments are then fetched again, and that file passes. This makes 6
        // requests and 2 verifications.
        EXPECT_EQ(server.requestCount(), 6u);
        EXPECT_EQ(events.only<download_event::Verifying>().size(), 2u);
    }
    {
        // A server that never serves one consistent file.
        fsys::remove_all(staging);
        // Three segments take three consecutive indices, one of which is divisible by 3. Each
        // round thus mixes in exactly one old segment, whatever order the parallel requests arrive
        // in, and the hash cannot match.
        LoopbackHttpServer server([&](const HttpRequest& request) {
            return test::rangeResponse(request.index % 3 == 0 ? oldContent : newContent, request);
        });
        const Outcome outcome = run(model, server.url("/models/v3"), settings());
        ASSERT_TRUE(outcome.failure);
        EXPECT_EQ(*outcome.failure, DownloadFailure::corrupted("m.bin"));
        EXPECT_FALSE(fsys::exists(staging / "m.bin"));
        EXPECT_TRUE(fsys::exists(staging / "m.bin.part"));
    }
}

TEST_F(LoopbackDownload, WaitsForTheNetworkThenCarriesOn) {
    const Model model = standardModel();
    LoopbackHttpServer server([&](const HttpRequest& r) { return model.answer(r); });
    server.setOutage(true);
    // The outage makes requests fail, and the monitor's state tells the downloader that the
    // network is the reason, so it waits instead of backing off.
    path->set(false);
    std::promise<void> parked;
    // A second set_value() on the promise would throw, so only the first waiting event makes the
    // call.
    std::atomic<bool> announced{false};
    DownloaderSettings s = settings();
    s.parallel = 1;  // one failure parks the loop; none is held for after the wait
    // std::launch::async is needed: a deferred task would start only at get(), and the wait for
    // parked before it would never end.
    std::future<Outcome> result = std::async(std::launch::async, [&] {
        ModelDownloader downloader(model.files, server.url("/models/v3"), staging, s);
        Outcome outcome;
        try {
            downloader.run(
                [&](const DownloadEvent& event) {
                    events(event);
                    if (std::holds_alternative<download_event::WaitingForNetwork>(event) && !announced.exchange(true))
                        parked.set_value();
                },
                {});
        } catch (const DownloadFailure& failure) {
            outcome.failure = failure;
        }
        return outcome;
    });
    parked.get_future().wait();
    // The server must be back before the monitor says so: the report sets the downloader going,
    // and a request into the outage would fail again and could call for a back-off.
    server.setOutage(false);
    path->set(true);
    const Outcome outcome = result.get();
    ASSERT_TRUE(outcome.succeeded());
    expectInstalled(model);
    EXPECT_TRUE(delays.empty());  // no back-off while offline
    EXPECT_EQ(path->starts, 1);
    EXPECT_EQ(path->stops, 1);
}

TEST_F(LoopbackDownload, NotEnoughSpaceAsksNothingOfTheServer) {
    const Model model = standardModel();
    LoopbackHttpServer server([&](const HttpRequest& r) { return model.answer(r); });
    DownloaderSettings s = settings();
    s.extraFreeBytes = 1'000'000;
    s.availableBytes = [](const fsys::path&) { return std::optional<std::uint64_t>(1000); };
    const Outcome outcome = run(model, server.url("/models/v3"), s);
    ASSERT_TRUE(outcome.failure);
    // 394450 + 1000000 = 1394450 bytes, shown as 1.4 MB; the text uses decimal units, so 1000
    // bytes read as 1 KB.
    const std::int64_t needed = 6 * kSegment + 1234 + 1'000'000;
    EXPECT_EQ(*outcome.failure, DownloadFailure::notEnoughSpace(needed, 1000));
    EXPECT_EQ(outcome.failure->description(),
              "Not enough free space. Enhance needs 1.4 MB free during setup; 1 KB is available.");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(LoopbackDownload, FullDiskFailsAsStorageAndResumesOnceThereIsRoom) {
    const Model model = standardModel();
    LoopbackHttpServer server([&](const HttpRequest& r) { return model.answer(r); });
    auto io = std::make_shared<test::RecordingIo>();
    // Room for two whole segments, 131072 bytes, and 100 more. Writing the third segment does not
    // fit and fails with ENOSPC, which leaves two segments on record for the second run.
    io->setWriteBudget(2 * kSegment + 100);
    DownloaderSettings s = settings();
    s.io = io;
    s.parallel = 1;
    const Outcome outcome = run(model, server.url("/models/v3"), s);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(*outcome.failure, DownloadFailure::storage("No space left on device"));
    EXPECT_EQ(outcome.failure->description(), "The model couldn’t be saved on this computer (No space left on device).");
    const auto saved = ResumeRecord::read(staging / "progress.json");
    ASSERT_TRUE(saved);
    const std::size_t kept = saved->done.at("encoder.mlpackage/Data/weights.bin").size();
    EXPECT_EQ(kept, 2u);

    server.resetStatistics();
    io->setWriteBudget(-1);
    ASSERT_TRUE(run(model, server.url("/models/v3"), s).succeeded());
    expectInstalled(model);
    EXPECT_EQ(static_cast<std::int64_t>(server.requestCount()), model.segments() - 2);
}

// No time is measured: two of the waits are set to an hour and the third lasts until the path
// changes, so a stop that went unnoticed would show as a test that does not end.
TEST_F(LoopbackDownload, CancellationEndsStallsBackOffAndNetworkWaitsPromptly) {
    const Model model = standardModel();
    struct Case {
        const char* name;
        std::function<void(LoopbackHttpServer&, DownloaderSettings&)> setUp;
        std::function<bool(const DownloadEvent&, std::size_t requests)> cancelWhen;
    };
    const Case cases[] = {
        {"a stalled transfer",
         [&](LoopbackHttpServer& server, DownloaderSettings& s) {
             // Takes the low-speed limit out of play, so that the stop is what ends the stall.
             s.lowSpeedTime = 3600s;
             server.setHandler([&](const HttpRequest& r) {
                 HttpResponse response = model.answer(r);
                 response.cutInBody = 10;
                 response.cut = HttpResponse::Cut::stall;
                 return response;
             });
         },
         [](const DownloadEvent&, std::size_t requests) { return requests >= 4; }},
        {"a back-off",
         [&](LoopbackHttpServer& server, DownloaderSettings& s) {
             s.backOff = [](double) { return std::chrono::nanoseconds(std::chrono::hours(1)); };
             server.setHandler([](const HttpRequest&) { return HttpResponse::text(503); });
         },
         [](const DownloadEvent& e, std::size_t) { return std::holds_alternative<download_event::Retrying>(e); }},
        {"a network wait",
         [&](LoopbackHttpServer& server, DownloaderSettings&) {
             path->set(false);
             server.setOutage(true);
         },
         [](const DownloadEvent& e, std::size_t) {
             return std::holds_alternative<download_event::WaitingForNetwork>(e);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(staging);
        LoopbackHttpServer server([&](const HttpRequest& r) { return model.answer(r); });
        DownloaderSettings s = settings();
        c.setUp(server, s);
        StopSource stop;
        ModelDownloader downloader(model.files, server.url("/models/v3"), staging, s);
        bool cancelled = false;
        try {
            downloader.run(
                [&](const DownloadEvent& event) {
                    if (c.cancelWhen(event, server.requestCount())) stop.request_stop();
                },
                stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
        EXPECT_TRUE(cancelled);
        // The network wait leaves the path unusable in the shared state; this undoes it for
        // whatever case comes next.
        path->set(true);
    }
}

TEST_F(LoopbackDownload, NoServiceOrAnUnsafeOneIsRefusedBeforeAnythingIsTouched) {
    const Model model = standardModel();
    DownloaderSettings strict = settings();
    strict.policy.allowLoopbackHttp = false;
    Model unsafe = model;
    // The hash field has the 64 characters of a SHA-256 in hex and the size is positive, so the
    // path is the reason for the refusal.
    unsafe.files.push_back({"../escape.bin", 1, std::string(64, '0')});
    struct Case {
        const char* name;
        const Model* model;
        std::string base;
        DownloaderSettings settings;
    };
    const Case cases[] = {
        {"no base URL", &model, "", settings()},
        {"plain http", &model, "http://models.example.org/v3", strict},
        {"another scheme", &model, "ftp://127.0.0.1/v3", settings()},
        {"a path leaving the folder", &unsafe, "https://models.example.org/v3", settings()},
    };
    for (const Case& c : cases) {
        // The folder is not removed between cases, since no case may create it: the refusal has to
        // come before the first file is made.
        const Outcome outcome = run(*c.model, c.base, c.settings);
        ASSERT_TRUE(outcome.failure) << c.name;
        EXPECT_EQ(*outcome.failure, DownloadFailure::notSetUp()) << c.name;
        EXPECT_FALSE(fsys::exists(staging)) << c.name;
    }
    EXPECT_EQ(DownloadFailure::notSetUp().description(),
              "Enhance can’t be downloaded in this build: no model service is set up.");
}

// The server answers 404 to everything, so a run here succeeds only by sending no request.
TEST_F(LoopbackDownload, EmptyTableAndEmptyFiles) {
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::text(404); });
    EXPECT_TRUE(run(Model{}, server.url("/models/v3"), settings()).succeeded());
    EXPECT_EQ(events.events().back(), DownloadEvent(download_event::Progress{0, 0}));

    Model empty;
    empty.add("a/empty.bin", "");
    EXPECT_TRUE(run(empty, server.url("/models/v3"), settings()).succeeded());
    // file_size() throws when the file is missing, so this also proves that the empty file was
    // created, without a request for it.
    EXPECT_EQ(fsys::file_size(staging / "a/empty.bin"), 0u);
    EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace bc
