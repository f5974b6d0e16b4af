#pragma once
// One window per user. The window that serves holds an flock on
// "instance.owner" beside its socket for its whole run; a later launch that
// finds that lock held hands its files over through the socket and never
// opens a window of its own, however long the window takes to answer. The
// socket file is removed only by the process that made it (the same inode)
// or by a launch that holds the owner lock (whoever made it is gone).

#include "platform/fs/ExitRemoval.h"

#include <QObject>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QLocalSocket;
class QSocketNotifier;

namespace bc::app {

// <runtime folder>/instance.socket
std::filesystem::path instanceSocketPath();

// Command-line arguments as absolute paths, relative ones against `folder`
// (the window's opening makes them normal). file:// URLs become their
// paths; options (leading "-") are skipped unless they follow "--". Other
// URLs are kept as they stand, for the opening to refuse.
std::vector<std::filesystem::path> fileArguments(const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& folder);

// Serialises start-ups: held while a launch decides whether to hand over or
// to serve, so two launches at once never both serve.
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& socket);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

// The serving window's lock, "instance.owner" beside the socket, held while
// the object lives (closed on exec, so no child keeps it).
class InstanceOwner {
public:
    // The lock when no live process holds it; none when one does. Throws a
    // SystemFailure when the lock file cannot be opened.
    static std::optional<InstanceOwner> claim(const std::filesystem::path& socket);
    // Whether a live process holds the lock now (false when there is no
    // lock file or it cannot be opened).
    static bool held(const std::filesystem::path& socket);

    InstanceOwner(InstanceOwner&& other) noexcept;
    InstanceOwner& operator=(InstanceOwner&& other) noexcept;
    ~InstanceOwner();

private:
    explicit InstanceOwner(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// How a hand-over ended.
enum class HandOver {
    acknowledged,  // the window took the files
    queued,        // all sent; the busy window reads them when it is free
    ownerGone,     // the lock went free meanwhile: nobody serves any more
    unanswered,    // the window did not take the message within the patience
    tooLarge,      // more paths or bytes than one message may hold
};

// Sends the paths to the window serving at `socket` and waits for its
// acknowledgement, at most `patience` in all (a window that is busy gets
// what was sent when it is free). Ends early as ownerGone once the owner
// lock is free and nothing answers.
HandOver forwardToRunningInstance(const std::filesystem::path& socket, const std::vector<std::filesystem::path>& paths,
                                  std::chrono::milliseconds patience = std::chrono::seconds(60));

// What a launch does: hand its files to the serving window (`handedOver`
// holds how), or serve itself with `owner` held (a stale socket file may
// then be replaced). Call under InstanceLock.
struct LaunchDecision {
    std::optional<InstanceOwner> owner;
    HandOver handedOver = HandOver::ownerGone;
};
LaunchDecision decideLaunch(const std::filesystem::path& socket, const std::vector<std::filesystem::path>& paths,
                            std::chrono::milliseconds patience = std::chrono::seconds(60));

class InstanceServer : public QObject {
    Q_OBJECT

public:
    // Connections served at once; more wait in the socket's backlog.
    static constexpr std::size_t kMaxConnections = 3;
    // Each connection is closed this long after it was taken, finished or
    // not (a hand-over of the largest message takes well under a second).
    static constexpr std::chrono::milliseconds kConnectionDeadline{10000};

    explicit InstanceServer(QObject* parent = nullptr,
                            std::chrono::milliseconds connectionDeadline = kConnectionDeadline);
    ~InstanceServer() override;

    // Listens at `socket` (this user only), replacing whatever file is
    // there: call it only while holding the InstanceOwner lock. False when
    // it cannot.
    bool listen(const std::filesystem::path& socket);
    std::string errorText() const { return error_; }
    // Stops listening and removes the socket: a program on its way out
    // takes no files; a launch meanwhile waits for the owner lock to go
    // free and then opens the window itself.
    void close();
    std::size_t connections() const { return clients_.size(); }

    // Called on this object's thread for every complete message; an empty
    // list asks only to bring the window forward.
    std::function<void(std::vector<std::filesystem::path>)> onOpen;

private:
    struct Client {
        std::string buffer;
        std::size_t scanned = 0;    // bytes already looked at for NUL bytes
        std::size_t pathStart = 0;  // where the path still arriving starts
        std::size_t paths = 0;
    };

    void accept();
    void readFrom(QLocalSocket* socket);
    void drop(QLocalSocket* socket);

    std::chrono::milliseconds deadline_;
    int fd_ = -1;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // The socket goes on a way out without destructors too.
    fs::ExitRemoval removal_;
    QSocketNotifier* notifier_ = nullptr;
    std::string error_;
    std::unordered_map<QLocalSocket*, Client> clients_;
};

}  // namespace bc::app
