// Where a window dragged by hand lands: near an edge of the work area it sticks to that edge.
#pragma once

#include <QRect>

namespace tv {

// The rectangle a drag from current to proposed ends at. An edge closer than 5 pixels to the work
// area's edge of the same side snaps to it; a window pulled away from the edge jumps a further 5
// pixels, so that it leaves the edge at once. Left before right, top before bottom. With Ctrl
// held nothing snaps. Under a window manager its own snapping applies; this serves the window's
// own drag.
QRect snap_to_work_area(const QRect& proposed, const QRect& current, const QRect& work,
                        bool ctrl_held);

} // namespace tv
