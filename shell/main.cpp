// The tervane program.
#include "shell/run.h"

#ifdef TV_WITH_QT_UI
#include "ui/qt_ui_host.h"
#endif

// Passes the command line to RunTervane, with make_qt_ui_host in Qt builds.
int main(int argc, char** argv) {
#ifdef TV_WITH_QT_UI
    return tv::RunTervane(argc, argv, tv::make_qt_ui_host);
#else
    return tv::RunTervane(argc, argv);
#endif
}
