/*
 * Checks an address or folder first and hands it to the desktop second; a refused one never gets
 * that far. The function held by launcher(), when set, takes the place of both desktop routes, for
 * pages in launch() and for folders in openFolder().
 */
#include "BrindlecoveDirect/Toolkit/UrlOpener.h"

#include <QDesktopServices>
#include <QString>

#include "platform/desktop/DesktopOpener.h"

#include <system_error>
#include <utility>

namespace bc::toolkit {

namespace {

std::function<bool(const QUrl&)>& launcher() {
    static std::function<bool(const QUrl&)> current;
    return current;
}

bool launch(const QUrl& url) {
    if (const auto& replacement = launcher()) return replacement(url);
    return QDesktopServices::openUrl(url);
}

}  // namespace

bool isOpenableWebAddress(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty() &&
           !url.isRelative();
}

bool openWebPage(std::string_view address) {
    // Strict parsing makes a malformed address invalid, so it is refused and not quietly repaired
    // into another one.
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
    if (!isOpenableWebAddress(url)) return false;
    return launch(url);
}

bool openFolder(const std::filesystem::path& folder, std::function<void()> failed) {
    std::error_code error;
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) return false;
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    // With a replacement set its answer is returned and `failed` is dropped uncalled.
    if (launcher()) return launch(url);
    // Qt's hand-over says only that the opener started; this one hears how
    // it ended.
    desktop::openWithDesktop(url.toString(QUrl::FullyEncoded).toStdString(), std::move(failed));
    return true;
}

void setUrlLauncherForTesting(std::function<bool(const QUrl&)> replacement) { launcher() = std::move(replacement); }

}  // namespace bc::toolkit
