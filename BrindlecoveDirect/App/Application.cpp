#include "BrindlecoveDirect/App/Application.h"

#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"

#include <QApplication>
#include <QFont>
#include <QMainWindow>
#include <QStyleFactory>

namespace bc::app {

int runApplication(int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("Brindlecove"));
    QApplication::setDesktopFileName(QStringLiteral("brindlecove"));
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));

    QtMainExecutor executor;
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Brindlecove"));
    window.resize(1080, 730);
    window.show();
    return application.exec();
}

}  // namespace bc::app
