#pragma once
// The application object: one QApplication, one main executor, one window.

namespace bc::app {

// Runs the application until it quits; gives the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace bc::app
