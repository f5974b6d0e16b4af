// The application's entry point.
#include "BrindlecoveDirect/App/Application.h"

int main(int argc, char** argv) { return bc::app::runApplication(argc, argv); }
