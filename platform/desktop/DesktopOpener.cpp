#include "platform/desktop/DesktopOpener.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <utility>

namespace bc::desktop {

namespace {

// Enough of the opener's complaint to find its sentence; the program it
// starts may inherit the stream and talk on it for as long as it runs.
constexpr qsizetype kKeptErrorBytes = 4096;

QString found(const std::string& opener) {
    const QString name = QString::fromStdString(opener);
    if (name.contains(QLatin1Char('/'))) return name;
    return QStandardPaths::findExecutable(name);
}

}  // namespace

void openWithDesktop(const std::string& address, std::function<void()> failed, const std::string& opener) {
    // Called once at most, on the interface thread.
    auto fail = std::make_shared<std::function<void()>>(std::move(failed));
    auto report = [fail] {
        if (auto call = std::exchange(*fail, {})) call();
    };
    const QString program = found(opener);
    if (program.isEmpty()) {
        QTimer::singleShot(0, QCoreApplication::instance(), report);
        return;
    }
    // Without a parent: it must outlive the caller, and is not killed when
    // the program quits (the opener may be the file manager's parent).
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments({QString::fromStdString(address)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    auto complaint = std::make_shared<QByteArray>();
    QObject::connect(process, &QProcess::readyReadStandardError, process, [process, complaint] {
        const QByteArray more = process->readAllStandardError();
        if (complaint->size() < kKeptErrorBytes) complaint->append(more.left(kKeptErrorBytes - complaint->size()));
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, report](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        report();
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::finished, process,
                     [process, report, complaint](int code, QProcess::ExitStatus status) {
                         complaint->append(process->readAllStandardError().left(kKeptErrorBytes));
                         if (status != QProcess::NormalExit || code != 0 ||
                             complaint->contains("no method available"))
                             report();
                         process->deleteLater();
                     });
    process->start();
}

}  // namespace bc::desktop
