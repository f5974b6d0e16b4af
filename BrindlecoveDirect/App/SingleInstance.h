#pragma once
// One window per user: the first launch listens on a local socket in the
// private runtime folder; a later launch hands its files to it and exits.

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QLocalServer;
class QLocalSocket;

namespace bc::app {

// <runtime folder>/instance.socket
std::filesystem::path instanceSocketPath();

// Command-line arguments as absolute paths, relative ones against `folder`
// (not resolved further: the window opens them as given). file:// URLs
// become their paths; options (leading "-") are skipped unless they follow
// "--". Other URLs are kept as they stand, for the opening to refuse.
std::vector<std::filesystem::path> fileArguments(const std::vector<std::string>& arguments,
                                                 const std::filesystem::path& folder);

// Serialises start-ups: held while a launch decides whether to hand over or
// to listen, so two launches at once never both listen.
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& socket);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    int fd_ = -1;
};

// Sends the paths to the instance listening at `socket`; true once it
// acknowledged them. False at once when nobody listens (or a stale socket
// file is left), or after `timeoutMs` without an answer.
bool forwardToRunningInstance(const std::filesystem::path& socket, const std::vector<std::filesystem::path>& paths,
                              int timeoutMs = 5000);

class InstanceServer : public QObject {
    Q_OBJECT

public:
    explicit InstanceServer(QObject* parent = nullptr);
    ~InstanceServer() override;

    // Listens at `socket` (this user only), taking over a stale socket file
    // that no process listens on. False when it cannot.
    bool listen(const std::filesystem::path& socket);
    std::string errorText() const { return error_; }

    // Called on this object's thread for every complete message; an empty
    // list asks only to bring the window forward.
    std::function<void(std::vector<std::filesystem::path>)> onOpen;

private:
    void accept();
    void readFrom(QLocalSocket* socket);

    QLocalServer* server_;
    std::string error_;
    std::unordered_map<QLocalSocket*, std::string> buffers_;
};

}  // namespace bc::app
