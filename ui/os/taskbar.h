// The main window's taskbar button, switched on and off (the window lives in the tray without
// one). On X11 through the window's _NET_WM_STATE_SKIP_TASKBAR state; elsewhere nothing happens.
#pragma once

class QWidget;

namespace tv {

// Sets whether the window has a taskbar button. On a shown window the window manager is asked;
// on a hidden one the state is written for when it is shown. False where it cannot be done.
bool set_taskbar_button(QWidget* w, bool show);
// Whether the window's state asks for no taskbar button (false where that cannot be read).
bool skips_taskbar(QWidget* w);

} // namespace tv
