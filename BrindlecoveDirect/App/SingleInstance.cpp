#include "BrindlecoveDirect/App/SingleInstance.h"

#include "BrindlecoveDirect/App/InstanceMessage.h"
#include "platform/fs/StandardFolders.h"

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace bc::app {

namespace {

constexpr int kIdleDropMs = 10000;

}  // namespace

std::filesystem::path instanceSocketPath() { return fs::runtimeFolder() / "instance.socket"; }

std::vector<std::filesystem::path> fileArguments(const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& folder) {
    // Qt's own options that take a value (QApplication reads them).
    static const std::set<std::string> withValue{"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                                 "-qwindowgeometry", "-qwindowtitle", "-qwindowicon", "-style",
                                                 "-stylesheet", "-session", "-display", "-name", "-title",
                                                 "-geometry", "-qmljsdebugger"};
    std::vector<std::filesystem::path> paths;
    bool onlyFiles = false;
    bool skipValue = false;
    for (const std::string& argument : arguments) {
        if (std::exchange(skipValue, false)) continue;
        if (!onlyFiles && argument == "--") {
            onlyFiles = true;
            continue;
        }
        if (!onlyFiles && withValue.count(argument) > 0) {
            skipValue = true;
            continue;
        }
        if (argument.empty() || (!onlyFiles && argument.front() == '-')) continue;
        if (argument.rfind("file:", 0) == 0) {
            const QUrl url(QString::fromStdString(argument));
            if (url.isLocalFile() && (url.host().isEmpty() || url.host() == QLatin1String("localhost"))) {
                paths.emplace_back(url.toLocalFile().toStdString());
                continue;
            }
        }
        std::filesystem::path path(argument);
        if (path.is_relative() && argument.find("://") == std::string::npos) path = folder / path;
        paths.push_back(std::move(path));
    }
    return paths;
}

InstanceLock::InstanceLock(const std::filesystem::path& socket) {
    const std::filesystem::path lock = socket.parent_path() / "instance.lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool forwardToRunningInstance(const std::filesystem::path& socket, const std::vector<std::filesystem::path>& paths,
                              int timeoutMs) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto close = std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto waitFor = [&](short events) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        int ready;
        while ((ready = ::poll(&entry, 1, static_cast<int>(left.count()))) < 0 && errno == EINTR) {
        }
        return ready > 0;
    };
    const std::string message = encodeInstanceMessage(paths);
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!waitFor(POLLOUT)) return false;
        const ssize_t wrote = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        sent += static_cast<std::size_t>(wrote);
    }
    std::string answer;
    while (answer.size() < kInstanceAcknowledgement.size()) {
        if (!waitFor(POLLIN)) return false;
        char buffer[16];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer.substr(0, kInstanceAcknowledgement.size()) == kInstanceAcknowledgement;
}

InstanceServer::InstanceServer(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

InstanceServer::~InstanceServer() { server_->close(); }

bool InstanceServer::listen(const std::filesystem::path& socket) {
    const QString name = QString::fromStdString(socket.string());
    if (server_->listen(name)) return true;
    if (server_->serverError() == QAbstractSocket::AddressInUseError) {
        // Called under InstanceLock after a failed hand-over: nobody answers
        // there, so the file is a dead instance's.
        QLocalServer::removeServer(name);
        if (server_->listen(name)) return true;
    }
    error_ = server_->errorString().toStdString();
    return false;
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        buffers_[socket];
        connect(socket, &QObject::destroyed, this, [this, socket] { buffers_.erase(socket); });
        // A client that stalls is dropped, so garbage cannot pile up.
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->start(kIdleDropMs);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, idle] {
            idle->start(kIdleDropMs);
            readFrom(socket);
        });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (socket->bytesAvailable() > 0) readFrom(socket);
    }
}

void InstanceServer::readFrom(QLocalSocket* socket) {
    std::string& buffer = buffers_[socket];
    const QByteArray arrived = socket->readAll();
    buffer.append(arrived.constData(), static_cast<std::size_t>(arrived.size()));
    const std::string_view received(buffer);
    const std::string_view header = kInstanceMessageHeader;
    const std::size_t start = std::min(received.size(), header.size());
    if (received.substr(0, start) != header.substr(0, start) || received.size() > kMaxInstanceMessageBytes) {
        buffer.clear();
        socket->abort();
        return;
    }
    // Parsed only once it ends in its terminator, so a long message arriving
    // in pieces is read once.
    const bool ended = received.size() > header.size() && received.back() == '\0' &&
                       (received.size() == header.size() + 1 || received[received.size() - 2] == '\0');
    if (!ended) return;
    InstanceMessage message = parseInstanceMessage(received);
    if (message.state == InstanceMessage::State::incomplete) return;
    buffer.clear();
    if (message.state == InstanceMessage::State::garbage) {
        socket->abort();
        return;
    }
    socket->write(kInstanceAcknowledgement.data(), static_cast<qint64>(kInstanceAcknowledgement.size()));
    socket->flush();
    socket->disconnectFromServer();
    if (onOpen) onOpen(std::move(message.paths));
}

}  // namespace bc::app
