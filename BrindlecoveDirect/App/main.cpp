// The application's entry point.
#include "BrindlecoveDirect/App/Application.h"
#include "BrindlecoveDirect/App/DisplayCheck.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (!bc::app::displayReachable()) {
        std::fprintf(stderr, "%s\n", bc::app::noDisplaySentence().c_str());
        return 1;
    }
    return bc::app::runApplication(argc, argv);
}
