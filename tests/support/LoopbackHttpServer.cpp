/*
 * Runs a small HTTP server with one accepting thread and one thread for each connection.
 * acceptLoop hands a new socket to serve, which cuts requests out of the byte stream, logs them,
 * calls the handler and passes its response to answer, which writes it through sendAll with the
 * faults it asks for. mutex_ guards the handler, the log, the counters and the descriptor list,
 * while outage_, stopping_ and bodyBytes_ are atomics used without it. wakeFd_ sits in every poll
 * beside the socket, so stop() can end the waits before it joins the threads.
 */
#include "support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <system_error>

namespace bc::test {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 may have.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into `text`, so the caller must keep the underlying string alive.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Accepts only text that is a number from end to end: "12x" stops early, "-5" parses but is
// negative, and a value beyond 64 bits sets the error; each gives nothing.
std::optional<std::int64_t> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 425: return "Too Early";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Only arms the reset: with a zero linger, the caller's following ::close sends a RST instead of
// an orderly end.
void resetAndClose(int fd) {
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace

// Relies on serve having stored the names in lower case; of repeated headers the first one wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    const std::string key = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == key) return v;
    }
    return std::nullopt;
}

// "bytes=0-99" gives {0, 99}. "bytes=5-" and "bytes=-5" leave one side empty, and "bytes=0-1,5-6"
// leaves "1,5-6" after the first dash; number() rejects all three.
std::optional<std::pair<std::int64_t, std::int64_t>> HttpRequest::range() const {
    const auto value = header("range");
    if (!value || value->rfind("bytes=", 0) != 0) return std::nullopt;
    const std::string_view spec = std::string_view(*value).substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = number(spec.substr(0, dash));
    const auto last = number(spec.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    return std::pair{*first, *last};
}

HttpBody HttpBody::of(std::string text) {
    HttpBody body;
    // The length must be read before the next line moves the text away.
    body.length = text.size();
    body.data = std::make_shared<const std::string>(std::move(text));
    return body;
}

std::string_view HttpBody::view() const {
    if (!data) return {};
    // The offset is clamped because substr throws when it starts past the end; a length that is
    // too long is cut by substr itself.
    return std::string_view(*data).substr(std::min(offset, data->size()), length);
}

HttpResponse HttpResponse::text(int status, std::string body) {
    HttpResponse response;
    response.status = status;
    response.body = HttpBody::of(std::move(body));
    return response;
}

HttpResponse rangeResponse(const std::shared_ptr<const std::string>& content, const HttpRequest& request) {
    const auto size = static_cast<std::int64_t>(content->size());
    HttpResponse response;
    response.headers.emplace_back("Accept-Ranges", "bytes");
    // The header's presence is tested apart from range(), so a Range that does not parse ends in
    // the 416 below and not in a full 200.
    if (!request.header("range")) {
        response.body = HttpBody{content, 0, content->size()};
        return response;
    }
    const auto range = request.range();
    if (!range || range->first >= size) {
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return response;
    }
    // Both ends are inclusive. For 100 bytes and "bytes=90-199", last becomes 99, the header reads
    // "bytes 90-99/100" and the body is 99 - 90 + 1 = 10 bytes.
    const std::int64_t last = std::min(range->second, size - 1);
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                       std::to_string(last) + "/" + std::to_string(size));
    response.body = HttpBody{content, static_cast<std::size_t>(range->first),
                             static_cast<std::size_t>(last - range->first + 1)};
    return response;
}

HttpHandler serveFiles(std::map<std::string, std::shared_ptr<const std::string>> files) {
    return [files = std::move(files)](const HttpRequest& request) {
        // The target is compared exactly as sent, so a query string makes it a different path.
        const auto found = files.find(request.target);
        if (found == files.end()) return HttpResponse::text(404, "not here");
        return rangeResponse(found->second, request);
    };
}

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler, Budget budget)
    : budget_(budget), started_(std::chrono::steady_clock::now()), handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const int yes = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel test programs do not collide;
    // getsockname below reads back which one it was.
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0) {
        // Saved first because close may overwrite errno. The socket is closed by hand since a
        // constructor that throws gets no destructor call.
        const int error = errno;
        ::close(listenFd_);
        throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:0");
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, as the new thread uses both descriptors at once.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::LoopbackHttpServer(HttpHandler handler) : LoopbackHttpServer(std::move(handler), Budget{}) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHttpServer::setHandler(HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // serve copies the handler for each request, so one already being answered finishes with the
    // old handler.
    handler_ = std::move(handler);
}

void LoopbackHttpServer::setOutage(bool on) { outage_ = on; }

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

int LoopbackHttpServer::peakConcurrency() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void LoopbackHttpServer::resetStatistics() {
    std::lock_guard lock(mutex_);
    log_.clear();
    // The peak restarts from the requests still being answered, not from zero. The request index
    // runs on, and a budget already exceeded stays exceeded; emptying the log does give a fresh
    // request allowance, but not fresh time.
    peak_ = answering_;
}

bool LoopbackHttpServer::budgetExceeded() const {
    std::lock_guard lock(mutex_);
    return exceeded_;
}

std::size_t LoopbackHttpServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    // Connections refused during an outage are not in this number, because acceptLoop drops them
    // before counting.
    return connectionCounter_;
}

void LoopbackHttpServer::dropConnections() {
    // serve removes and closes its descriptor under this same mutex, so every number in the list
    // still belongs to its connection here.
    std::lock_guard lock(mutex_);
    for (const int fd : openFds_) {
        // A RST now, whatever sits in the buffers: the socket is closed with
        // a zero linger by putting /dev/null in its place (dup2 is atomic, so
        // the serving thread never sees a reused descriptor; its next call
        // fails and it ends).
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        const int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (placeholder < 0) continue;
        ::dup2(placeholder, fd);
        ::close(placeholder);
    }
}

std::size_t LoopbackHttpServer::openConnections() const {
    std::lock_guard lock(mutex_);
    // A descriptor leaves the list only at the end of serve, so a connection counts until its
    // thread has finished with it.
    return openFds_.size();
}

void LoopbackHttpServer::stop() {
    // Only the first call does the work, which lets the destructor follow an explicit stop().
    if (stopping_.exchange(true)) return;
    // An eventfd takes an 8-byte integer. Nobody reads it back, so it stays readable and wakes
    // every polling thread, not just one.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    // Joined before the lists are touched: afterwards no new connection can be added behind the
    // swap below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Also frees a thread blocked in send, which the eventfd cannot reach.
        for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(connections_);
    }
    // Joined without the mutex, since serve takes it on its way out and would deadlock. The
    // descriptors are closed only afterwards because the threads poll wakeFd_ until they end.
    for (auto& thread : threads) thread.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void LoopbackHttpServer::acceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Headers and body go in separate sends; without this Nagle's rule
        // and the client's delayed ACK add 40 ms to every answer.
        const int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        if (outage_) {
            resetAndClose(fd);
            ::close(fd);
            continue;
        }
        // The descriptor and its thread are added under one lock, so stop() sees both or neither.
        // A finished thread stays in the list until stop() joins it.
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        const std::size_t id = connectionCounter_++;
        connections_.emplace_back([this, fd, id] { serve(fd, id); });
    }
}

void LoopbackHttpServer::serve(int fd, std::size_t connection) {
    // Outlives the single request: bytes that arrived beyond one head are the start of the next.
    std::string buffer;
    bool reset = false;
    while (!stopping_) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Limits a head that never ends; `end` is still npos, so the check after the loop
            // closes the connection.
            if (buffer.size() > 65536) break;
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            // An interrupted poll leaves revents at zero, so it falls through to the continue
            // below and waits again.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            if (fds[0].revents == 0) continue;
            char chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        if (end == std::string::npos) break;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);

        HttpRequest request;
        request.connection = connection;
        std::size_t lineEnd = head.find("\r\n");
        const std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
        const auto space1 = requestLine.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
        // characters from position 4, "/a".
        const auto space2 = requestLine.find(' ', space1 == std::string_view::npos ? 0 : space1 + 1);
        if (space1 == std::string_view::npos || space2 == std::string_view::npos) break;
        request.method = std::string(requestLine.substr(0, space1));
        request.target = std::string(requestLine.substr(space1 + 1, space2 - space1 - 1));
        // lineEnd is the end of the previous line, and npos means that line was the last; a
        // request line alone skips the loop.
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string_view line = std::string_view(head).substr(
                start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }

        HttpHandler handler;
        bool overBudget;
        {
            std::lock_guard lock(mutex_);
            request.index = requestCounter_++;
            log_.push_back(request);
            // The request is already in the log here, so a budget of 3 refuses the fourth. Once
            // set, exceeded_ refuses everything after it.
            overBudget = log_.size() > budget_.requests ||
                         std::chrono::steady_clock::now() - started_ > budget_.time || exceeded_;
            if (overBudget) exceeded_ = true;
            // Copied so that it runs outside the lock: a slow handler does not hold up other
            // connections, and it may itself call the server's methods.
            handler = handler_;
            ++answering_;
            peak_ = std::max(peak_, answering_);
        }
        bool keepOpen = false;
        // Checked after logging, so a request reset by the outage still shows up in requests().
        if (outage_) {
            reset = true;
        } else {
            HttpResponse response;
            if (overBudget) {
                response = HttpResponse::text(404, "request or time budget exceeded");
                response.closeAfter = true;
            } else {
                response = handler(request);
            }
            if (request.method == "HEAD") response.body = {};
            keepOpen = answer(fd, response);
            // answer() returns the same false for a cut, a failed send and a plain close, so
            // whether to reset is worked out from the response.
            reset = !keepOpen && response.cut == HttpResponse::Cut::reset &&
                    (response.cutInBody || response.cutInHeaders);
        }
        {
            std::lock_guard lock(mutex_);
            --answering_;
        }
        if (!keepOpen) break;
    }
    // Leaving the list and closing happen under one lock; otherwise dropConnections() or stop()
    // could hit a number the kernel had already given to a new connection.
    std::lock_guard lock(mutex_);
    if (reset) resetAndClose(fd);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
}

// Returns true only when the connection can carry another request.
bool LoopbackHttpServer::answer(int fd, const HttpResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonOf(response.status) + "\r\n";
    bool namesLength = false;
    for (const auto& [name, value] : response.headers) {
        if (lower(name) == "content-length") namesLength = true;
        head += name + ": " + value + "\r\n";
    }
    const std::string_view body = response.body.view();
    if (response.contentLength && !namesLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (response.closeAfter) head += "Connection: close\r\n";
    head += "\r\n";

    const auto afterCut = [&] {
        if (response.cut == HttpResponse::Cut::stall) waitWhileStalled(fd);
        return false;
    };
    // Counted from the start of the status line. A cut at or past the end of the head has no
    // effect, and the whole head goes out.
    if (response.cutInHeaders && *response.cutInHeaders < head.size()) {
        sendAll(fd, std::string_view(head).substr(0, *response.cutInHeaders), response, false);
        return afterCut();
    }
    if (!sendAll(fd, head, response, false)) return false;
    // Content-Length still gives the full size: with 100 bytes and a cut at 40, the client is
    // promised 100 and receives 40.
    if (response.cutInBody && *response.cutInBody < body.size()) {
        sendAll(fd, body.substr(0, *response.cutInBody), response, true);
        return afterCut();
    }
    if (!sendAll(fd, body, response, true)) return false;
    // A stall set at or beyond the body's end still holds the connection after the last byte, for
    // instance when the headers claim a longer body.
    if (response.cutInBody && response.cut == HttpResponse::Cut::stall) return afterCut();
    return !response.closeAfter;
}

bool LoopbackHttpServer::waitWhileStalled(int fd) {
    while (!stopping_) {
        // POLLRDHUP reports that the client has closed its side, even with unread data still
        // queued.
        pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
        // What the client sends is read and thrown away; left in the socket, it would make every
        // poll return at once and the loop spin.
        char chunk[4096];
        if (::recv(fd, chunk, sizeof chunk, 0) <= 0) return false;
    }
    return false;
}

bool LoopbackHttpServer::sendAll(int fd, std::string_view bytes, const HttpResponse& response, bool body) {
    // Without dripping, pieces are at most 1 MiB, so stopping_ is looked at between them.
    const std::size_t step = response.dripBytes > 0 ? response.dripBytes : std::size_t{1} << 20;
    while (!bytes.empty()) {
        if (stopping_) return false;
        const std::size_t size = std::min(step, bytes.size());
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error instead
        // of a SIGPIPE that would kill the test program.
        const ssize_t sent = ::send(fd, bytes.data(), size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // send may take less than it was offered; the rest goes in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
        if (body) bodyBytes_ += static_cast<std::uint64_t>(sent);
        // Ten bytes with dripBytes 4 go out as 4, 4 and 2 with two pauses, none after the last
        // piece.
        if (response.dripBytes > 0 && !bytes.empty()) {
            pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
            // The poll is the pause: a timeout returns 0 and sending goes on, while a client
            // hanging up or stop() ends it early. Data from the client does not, as POLLIN is not
            // asked for on its socket.
            const int ready = ::poll(fds, 2, static_cast<int>(response.dripInterval.count()));
            if (ready > 0) return false;
        }
    }
    return true;
}

}  // namespace bc::test
