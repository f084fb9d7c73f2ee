// The taskbar button of a window (see taskbar.h).
#include "ui/os/taskbar.h"

#include <QGuiApplication>
#include <QWidget>

#ifdef TV_WITH_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#endif

namespace tv {

#ifdef TV_WITH_XCB
namespace {

// Null when there is no application object yet or when Qt runs on a platform other than X11, such
// as Wayland; the callers then return false.
xcb_connection_t* x11_connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Waits for the server's answer, so each call costs a round trip. The 0 makes the server create a
// name it does not know yet; XCB_ATOM_NONE therefore stands for a failed request. The reply is the
// caller's to free.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!r)
        return XCB_ATOM_NONE;
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

// Reads at most 64 atoms, as the length is counted in 32-bit units. An empty list stands for a
// failed request as well as for a window without the property.
std::vector<xcb_atom_t> net_wm_state(xcb_connection_t* c, xcb_window_t w, xcb_atom_t state) {
    std::vector<xcb_atom_t> out;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, state, XCB_ATOM_ATOM, 0, 64), nullptr);
    if (!r)
        return out;
    // A property that is not set comes back with format 0, so its value must not be read as atoms.
    if (r->format == 32 && r->type == XCB_ATOM_ATOM) {
        const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
        // The value length is in bytes: 12 bytes are 3 atoms.
        out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
}

} // namespace

bool set_taskbar_button(QWidget* w, bool show) {
    xcb_connection_t* c = x11_connection();
    if (!c || !w)
        return false;
    // winId() makes the native window if there is none yet, so a hidden window has something to
    // carry the property.
    const xcb_window_t win = xcb_window_t(w->winId());
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t skip = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skip == XCB_ATOM_NONE)
        return false;
    // The state as the window carries it, for the next time it is shown.
    std::vector<xcb_atom_t> atoms = net_wm_state(c, win, state);
    // Removing the atom first keeps it from being listed twice when the button is switched off
    // again. The other states in the list stay and are written back, since the change below
    // replaces the whole property.
    std::erase(atoms, skip);
    if (!show)
        atoms.push_back(skip);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, state, XCB_ATOM_ATOM, 32,
                        uint32_t(atoms.size()), atoms.data());
    if (w->isVisible()) {
        // A shown window's state belongs to the window manager: ask it.
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = win;
        e.type = state;
        e.data.data32[0] = show ? 0 : 1; // remove, add
        e.data.data32[1] = skip;
        e.data.data32[3] = 1; // from an application
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (!screen)
            return false;
        const xcb_window_t root = screen->root;
        // The event goes to the root window with these masks because that is where a window
        // manager listens for such requests; sent to the window itself it would not reach it.
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
    }
    // xcb queues requests in a buffer; without the flush they could wait there until something
    // else is sent.
    xcb_flush(c);
    return true;
}

bool skips_taskbar(QWidget* w) {
    xcb_connection_t* c = x11_connection();
    if (!c || !w)
        return false;
    const xcb_atom_t skip = atom(c, "_NET_WM_STATE_SKIP_TASKBAR");
    for (xcb_atom_t a : net_wm_state(c, xcb_window_t(w->winId()), atom(c, "_NET_WM_STATE")))
        if (a == skip)
            return true;
    return false;
}

#else

bool set_taskbar_button(QWidget*, bool) { return false; }
bool skips_taskbar(QWidget*) { return false; }

#endif

} // namespace tv
