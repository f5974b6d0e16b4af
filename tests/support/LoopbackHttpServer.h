#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: each
// request goes to a handler that decides the answer, including its faults
// (cut connections, resets, stalls, slow drips, wrong lengths and headers).
// It keeps a log of the requests, the peak number answered at once, an
// outage switch, and a budget of requests and time: past it every request
// gets 404 and budgetExceeded() says so, so a runaway client loop ends and
// the test fails instead of hanging.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bc::test {

struct HttpRequest {
    std::size_t index = 0;       // arrival order, from 0
    std::size_t connection = 0;  // the connection that carried it, from 0
    std::string method;
    std::string target;  // as sent, e.g. "/v3/model.bin"
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

    std::optional<std::string> header(std::string_view name) const;
    // "Range: bytes=first-last" as its two numbers; none for any other form.
    std::optional<std::pair<std::int64_t, std::int64_t>> range() const;
};

// Bytes shared between answers, so large files are not copied per request.
struct HttpBody {
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    std::size_t length = 0;

    static HttpBody of(std::string text);
    std::string_view view() const;
};

struct HttpResponse {
    enum class Cut { close, reset, stall };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in order, as given
    HttpBody body;
    // Adds "Content-Length: <body length>" unless `headers` already names a
    // Content-Length (set one by hand to claim a wrong length).
    bool contentLength = true;
    // Faults: stop after so many bytes of the headers or of the body, then
    // close, reset (RST) or stall (send nothing more, keep the connection
    // until the client or the server goes away).
    std::optional<std::size_t> cutInHeaders;
    std::optional<std::size_t> cutInBody;
    Cut cut = Cut::close;
    // Slow sending: `dripBytes` at a time, `dripInterval` apart.
    std::size_t dripBytes = 0;
    std::chrono::milliseconds dripInterval{0};
    bool closeAfter = false;  // "Connection: close" and close after the answer

    static HttpResponse text(int status, std::string body = {});
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The well-behaved answer for one file: 200 without Range, 206 with the exact
// "Content-Range" for a satisfiable "bytes=a-b" (clipped at the end as
// servers do), 416 with "bytes */size" otherwise.
HttpResponse rangeResponse(const std::shared_ptr<const std::string>& content, const HttpRequest& request);

// Serves the given files by path ("/a/b.bin") with rangeResponse; 404 else.
HttpHandler serveFiles(std::map<std::string, std::shared_ptr<const std::string>> files);

class LoopbackHttpServer {
public:
    struct Budget {
        std::size_t requests = 20'000;
        std::chrono::milliseconds time{50'000};
    };

    explicit LoopbackHttpServer(HttpHandler handler);
    LoopbackHttpServer(HttpHandler handler, Budget budget);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    void setHandler(HttpHandler handler);
    // While on, new connections are reset at once and a request arriving on
    // an open one is answered by a reset.
    void setOutage(bool on);

    std::vector<HttpRequest> requests() const;
    std::size_t requestCount() const;
    int peakConcurrency() const;
    void resetStatistics();  // empties the log and the peak
    bool budgetExceeded() const;
    // Resets every open connection at once (a network drop): what sat in
    // the socket buffers is lost too.
    void dropConnections();
    // Body bytes sent so far, over every connection.
    std::uint64_t bodyBytesSent() const noexcept { return bodyBytes_; }

    // Connections accepted so far, and those still open.
    std::size_t connectionCount() const;
    std::size_t openConnections() const;

    // Closes every connection and joins the threads; the destructor calls it.
    void stop();

private:
    void acceptLoop();
    void serve(int fd, std::size_t connection);
    bool answer(int fd, const HttpResponse& response);
    bool waitWhileStalled(int fd);
    bool sendAll(int fd, std::string_view bytes, const HttpResponse& response, bool body);

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int port_ = 0;
    Budget budget_;
    std::chrono::steady_clock::time_point started_;

    mutable std::mutex mutex_;
    HttpHandler handler_;
    std::vector<HttpRequest> log_;
    std::size_t requestCounter_ = 0;
    int answering_ = 0;
    int peak_ = 0;
    bool exceeded_ = false;
    std::vector<int> openFds_;
    std::vector<std::thread> connections_;
    std::size_t connectionCounter_ = 0;

    std::atomic<bool> outage_{false};
    std::atomic<std::uint64_t> bodyBytes_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
};

}  // namespace bc::test
