// GoogleTest entry point for test programs that need a Qt application object.
// The offscreen platform is forced here, before QApplication exists, because
// test discovery starts the program outside CTest's environment.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The cases measure windows on the offscreen platform's fixed screen; a
    // scale from the user's environment would shrink it below any real one.
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_ENABLE_HIGHDPI_SCALING", "QT_USE_PHYSICAL_DPI",
                             "QT_FONT_DPI"})
        qunsetenv(name);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
