/*
 * Decides whether a launch becomes the serving window or passes its file paths to the one already
 * running, and runs the receiving end in that window. decideLaunch tries the owner lock: getting
 * it means serving, being refused means sending one encoded message over a Unix socket and waiting
 * for the acknowledgement. The flock, not the socket file, shows that a window lives, so a refused
 * connection is judged against it. InstanceServer gathers each connection's bytes in clients_
 * until the message is complete, then acknowledges it and calls onOpen.
 */
#include "BrindlecoveDirect/App/SingleInstance.h"

#include "BrindlecoveDirect/App/InstanceMessage.h"
#include "BrindlecoveDirect/Preview/RecentMedia.h"
#include "platform/errors/Failure.h"
#include "platform/fs/StandardFolders.h"

#include <QByteArray>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <utility>

namespace bc::app {

namespace {

// A second launch looks whether the window still lives this often while it
// waits, and tries a refused or full socket again this often.
constexpr std::int64_t kOwnerCheckMs = 250;
constexpr int kConnectRetryMs = 50;
// How long a launch that sent everything waits for the window's answer
// before it leaves the files queued for it.
constexpr int kAnswerWaitMs = 5000;
// Launches beyond this many waiting get EAGAIN from their non-blocking connect and try again.
constexpr int kBacklog = 16;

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
    // With folder "/data", the arguments -style fusion a.mkv -- -b.mkv give "/data/a.mkv" and
    // "/data/-b.mkv": "fusion" goes as the value of -style, and after "--" a leading dash no
    // longer marks an option.
    for (const std::string& argument : arguments) {
        // Reading and clearing the flag in one step skips exactly one argument, even a "--" that
        // stands as an option's value.
        if (std::exchange(skipValue, false)) continue;
        if (!onlyFiles && argument == "--") {
            onlyFiles = true;
            continue;
        }
        if (!onlyFiles && withValue.count(argument) > 0) {
            skipValue = true;
            continue;
        }
        // An empty argument would otherwise become the folder itself. An option with its value
        // attached, such as "-style=fusion", is not in withValue and is skipped here alone,
        // without taking the next argument along.
        if (argument.empty() || (!onlyFiles && argument.front() == '-')) continue;
        if (argument.rfind("file:", 0) == 0) {
            // Decoded byte for byte: a file manager's URL of a name that is
            // not UTF-8 still names that file.
            if (auto path = preview::pathOfFileURL(argument)) {
                paths.push_back(std::move(*path));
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
        // Waits for as long as another launch holds the lock; a signal that interrupts the wait
        // must not end it.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor frees the flock. The file stays, because with it unlinked one launch
    // could hold the old inode while another locks a new one.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::filesystem::path ownerLockPath(const std::filesystem::path& socket) {
    return socket.parent_path() / "instance.owner";
}

// Tries the owner lock on a descriptor of its own; true when it was free
// (and is now held through `fd`).
bool tryOwnerLock(int fd) {
    int result;
    // An flock belongs to the open file description, so a second open is refused even within the
    // process that holds the lock. A failure other than EINTR counts as not free.
    while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

void closeDescriptor(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::optional<InstanceOwner> InstanceOwner::claim(const std::filesystem::path& socket) {
    const std::filesystem::path lock = ownerLockPath(socket);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwSystemFailure("open", lock.string(), errno);
    if (!tryOwnerLock(fd)) {
        ::close(fd);
        return std::nullopt;
    }
    return InstanceOwner(fd);
}

bool InstanceOwner::held(const std::filesystem::path& socket) {
    const std::filesystem::path lock = ownerLockPath(socket);
    // Opened without O_CREAT, so asking never makes the lock file.
    int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool free = tryOwnerLock(fd);
    closeDescriptor(fd);  // lets go of it again at once when it was free
    return !free;
}

// The source is left with -1, so its destructor closes nothing and the lock survives the move into
// an optional or a LaunchDecision.
InstanceOwner::InstanceOwner(InstanceOwner&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceOwner& InstanceOwner::operator=(InstanceOwner&& other) noexcept {
    // Without this test a self-move would close the descriptor and give the lock away.
    if (this != &other) {
        closeDescriptor(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceOwner::~InstanceOwner() { closeDescriptor(fd_); }

HandOver forwardToRunningInstance(const std::filesystem::path& socket, const std::vector<std::filesystem::path>& paths,
                                  std::chrono::milliseconds patience) {
    using Clock = std::chrono::steady_clock;
    const std::string message = encodeInstanceMessage(paths);
    const bool longPath = std::any_of(paths.begin(), paths.end(), [](const std::filesystem::path& path) {
        return path.native().size() > kMaxInstancePathBytes;
    });
    // The same limits that readFrom enforces, checked before connecting: past them the server
    // would just drop the connection without an answer.
    if (longPath || paths.size() > kMaxInstancePaths || message.size() > kMaxInstanceMessageBytes)
        return HandOver::tooLarge;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused as well, which keeps a zero byte after the path: where sun_path has
    // 108 bytes, a path of 107 fits and one of 108 does not.
    if (socket.native().size() >= sizeof address.sun_path) return HandOver::unanswered;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());

    const auto deadline = Clock::now() + patience;
    // How long the next wait may be: short slices, so a window that went
    // away meanwhile is noticed.
    auto slice = [&](Clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kOwnerCheckMs));
    };

    int fd = -1;
    // Holds the address of fd rather than its value, so whichever socket is open at a return gets
    // closed, and -1 is passed over.
    const auto closing = std::unique_ptr<int, void (*)(int*)>(&fd, [](int* f) { closeDescriptor(*f); });
    for (;;) {
        // Each try takes a new socket, since POSIX leaves one whose connect failed in an
        // unspecified state.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return HandOver::unanswered;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        // Refused or no socket file (a window starting, or none left), or a
        // full backlog (a busy window): tried again while its owner lives.
        closeDescriptor(fd);
        // Asked before the deadline, so a window that has gone is reported as ownerGone even when
        // the patience is used up, and decideLaunch can claim the lock.
        if (!InstanceOwner::held(socket)) return HandOver::ownerGone;
        if (Clock::now() >= deadline) return HandOver::unanswered;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice(deadline), kConnectRetryMs)));
    }

    std::size_t sent = 0;
    while (sent < message.size()) {
        // May take only part of the message. MSG_NOSIGNAL turns a closed peer into an EPIPE error
        // instead of a SIGPIPE that would end this process.
        const ssize_t wrote = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno != EAGAIN) return InstanceOwner::held(socket) ? HandOver::unanswered : HandOver::ownerGone;
        if (Clock::now() >= deadline) return HandOver::unanswered;
        pollfd entry{fd, POLLOUT, 0};
        // The socket's buffer is full. A timeout leads to a look at the owner lock; any other
        // outcome goes back to send, which reports what is wrong.
        if (::poll(&entry, 1, slice(deadline)) == 0 && !InstanceOwner::held(socket)) return HandOver::ownerGone;
    }

    // Everything is on its way: a window too busy to answer reads it later.
    const auto answerBy = std::min(deadline, Clock::now() + std::chrono::milliseconds(kAnswerWaitMs));
    std::string answer;
    while (answer.size() < kInstanceAcknowledgement.size()) {
        char buffer[16];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // Zero means the server closed without answering, as drop() does. The owner lock needs no
        // look while waiting below, because the kernel closes a dead window's sockets and recv
        // then reports it.
        if (got == 0 || errno != EAGAIN)
            return InstanceOwner::held(socket) ? HandOver::unanswered : HandOver::ownerGone;
        if (Clock::now() >= answerBy) return HandOver::queued;
        pollfd entry{fd, POLLIN, 0};
        ::poll(&entry, 1, slice(answerBy));
    }
    return answer.substr(0, kInstanceAcknowledgement.size()) == kInstanceAcknowledgement ? HandOver::acknowledged
                                                                                        : HandOver::unanswered;
}

LaunchDecision decideLaunch(const std::filesystem::path& socket, const std::vector<std::filesystem::path>& paths,
                            std::chrono::milliseconds patience) {
    // A window that quits while we hand over frees its lock: then we serve.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Only ownerGone leads to another round, and that round starts by claiming the lock again,
        // so a launch serves only with the lock in hand.
        if (auto owner = InstanceOwner::claim(socket)) return {std::move(owner), HandOver::ownerGone};
        const HandOver result = forwardToRunningInstance(socket, paths, patience);
        if (result != HandOver::ownerGone) return {std::nullopt, result};
    }
    // Three times the lock was held at the claim and free after the hand-over failed. Without the
    // lock this launch may not serve, so it reports unanswered.
    return {std::nullopt, HandOver::unanswered};
}

InstanceServer::InstanceServer(QObject* parent, std::chrono::milliseconds connectionDeadline)
    : QObject(parent), deadline_(connectionDeadline) {}

InstanceServer::~InstanceServer() { close(); }

bool InstanceServer::listen(const std::filesystem::path& socket) {
    close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof address.sun_path) {
        error_ = "the socket path is too long: " + socket.string();
        return false;
    }
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
    // Reads errno before closeDescriptor, which may overwrite it.
    auto fail = [&](const char* operation) {
        error_ = std::string(operation) + " " + socket.string() + ": " + std::strerror(errno);
        closeDescriptor(fd_);
        return false;
    };
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return fail("socket");
    // The owner lock is ours, so a file at the name is a dead window's.
    struct stat there {};
    // lstat looks at the name itself, so a symbolic link is removed and not its target. A
    // directory is left in place, and bind then fails.
    if (::lstat(socket.c_str(), &there) == 0 && !S_ISDIR(there.st_mode) && ::unlink(socket.c_str()) != 0)
        return fail("unlink");
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail("bind");
    struct stat made {};
    // Done before listen: until then the kernel refuses connections, so nobody connects under the
    // wider mode that bind may have given.
    if (::chmod(socket.c_str(), 0600) != 0 || ::stat(socket.c_str(), &made) != 0) return fail("chmod");
    // Set only once the file is known to be ours. While path_ is empty, close() unlinks nothing,
    // so the failures above leave the name alone.
    path_ = socket;
    device_ = made.st_dev;
    inode_ = made.st_ino;
    removal_ = fs::ExitRemoval::file(std::filesystem::absolute(socket), made.st_dev, made.st_ino);
    if (::listen(fd_, kBacklog) != 0) {
        // close() also removes the new socket file and may change errno, which fail() reads next.
        const int code = errno;
        close();
        errno = code;
        return fail("listen");
    }
    notifier_ = new QSocketNotifier(static_cast<qintptr>(fd_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &InstanceServer::accept);
    return true;
}

void InstanceServer::close() {
    for (auto& [socket, client] : clients_) {
        // Disconnected first, because abort() can emit disconnected, and drop() would then erase
        // from clients_ in the middle of this loop.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    clients_.clear();
    // Goes before its descriptor is closed, or it would watch a number that the next open could
    // reuse.
    delete std::exchange(notifier_, nullptr);
    closeDescriptor(fd_);
    removal_.cancel();
    if (path_.empty()) return;
    // Another window's socket at the name now is left alone.
    struct stat there {};
    if (::lstat(path_.c_str(), &there) == 0 && there.st_dev == device_ && there.st_ino == inode_)
        ::unlink(path_.c_str());
    path_.clear();
}

void InstanceServer::accept() {
    while (clients_.size() < kMaxConnections) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These concern one call or one connection only, so the next one is still tried.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // none waiting
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            delete socket;
            continue;
        }
        // Makes the empty Client entry. It has to exist before any readFrom or drop, since both
        // ignore a socket without one.
        clients_[socket];
        // However it trickles in, a connection ends at its deadline.
        QTimer::singleShot(deadline_, socket, [this, socket] { drop(socket); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] { drop(socket); });
        // Bytes that came before readyRead was connected may bring no further signal.
        if (socket->bytesAvailable() > 0) readFrom(socket);
    }
    // The rest wait in the backlog until a connection ends.
    if (notifier_) notifier_->setEnabled(clients_.size() < kMaxConnections);
}

void InstanceServer::drop(QLocalSocket* socket) {
    // The entry decides: the deadline timer, the disconnected signal and readFrom can each ask for
    // the same socket, and only the first has an effect.
    if (clients_.erase(socket) == 0) return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (notifier_) notifier_->setEnabled(true);
}

void InstanceServer::readFrom(QLocalSocket* socket) {
    const auto found = clients_.find(socket);
    if (found == clients_.end()) return;
    // drop() erases this entry, so every drop below is followed by a return before client or
    // buffer is used again.
    Client& client = found->second;
    std::string& buffer = client.buffer;
    const QByteArray arrived = socket->readAll();
    buffer.append(arrived.constData(), static_cast<std::size_t>(arrived.size()));
    const std::string_view header = kInstanceMessageHeader;
    // Compares only as much of the header as has come, so a wrong start is refused from its first
    // byte.
    const std::size_t start = std::min(buffer.size(), header.size());
    if (buffer.compare(0, start, header, 0, start) != 0 || buffer.size() > kMaxInstanceMessageBytes) {
        drop(socket);
        return;
    }
    if (buffer.size() < header.size()) return;
    if (client.scanned < header.size()) client.scanned = client.pathStart = header.size();
    // Only the bytes that came now are looked at: each path's length and
    // the number of paths are checked as they arrive, before the end.
    bool ended = false;
    while (client.scanned < buffer.size()) {
        const void* nul = std::memchr(buffer.data() + client.scanned, '\0', buffer.size() - client.scanned);
        if (!nul) {
            client.scanned = buffer.size();
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data());
        client.scanned = at + 1;
        // An empty path ends the message. After a header of h bytes, "/a", NUL, "/b", NUL, NUL has
        // its NULs at h+2, h+5 and h+6; pathStart moves to h+3, then h+6, where the last NUL
        // matches it.
        if (at == client.pathStart) {
            ended = true;
            break;
        }
        if (at - client.pathStart > kMaxInstancePathBytes || ++client.paths > kMaxInstancePaths) {
            drop(socket);
            return;
        }
        client.pathStart = at + 1;
    }
    if (!ended) {
        // The path still arriving is measured too, so an overlong one is refused without waiting
        // for its NUL.
        if (buffer.size() - client.pathStart > kMaxInstancePathBytes) drop(socket);
        return;
    }
    InstanceMessage message = parseInstanceMessage(buffer);
    if (message.state != InstanceMessage::State::complete) {
        drop(socket);
        return;
    }
    // Erased before the answer, so the deadline timer's drop() finds nothing and cannot cut the
    // answer off. client and buffer are invalid from here on.
    clients_.erase(found);
    if (notifier_) notifier_->setEnabled(true);
    socket->disconnect(this);
    socket->write(kInstanceAcknowledgement.data(), static_cast<qint64>(kInstanceAcknowledgement.size()));
    socket->flush();
    socket->disconnectFromServer();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // If the connection has already ended, the disconnected signal is past and would never delete
    // the socket.
    if (socket->state() == QLocalSocket::UnconnectedState) socket->deleteLater();
    // Comes last, after the answer is flushed, so the sending launch need not wait for the opening
    // and no member is touched should onOpen close the server.
    if (onOpen) onOpen(std::move(message.paths));
}

}  // namespace bc::app
