// GoogleTest entry point for test programs that need a Qt application object.
// The offscreen platform is forced here, before QApplication exists, because
// test discovery starts the program outside CTest's environment.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
