// Snapping a dragged window to the work area's edges.
#include "ui/snap.h"

#include <cstdlib>

namespace tv {

namespace {

constexpr int snap_distance = 5;

// One axis: the low edge first, else the high edge (edges as positions, the high one exclusive).
int snap_shift(int proposed_low, int proposed_high, int work_low, int work_high, int movement) {
    int d = work_low - proposed_low;
    if (std::abs(d) < snap_distance)
        return d + (movement > 0 ? snap_distance : 0);
    d = work_high - proposed_high;
    if (std::abs(d) < snap_distance)
        return d - (movement < 0 ? snap_distance : 0);
    return 0;
}

} // namespace

QRect snap_to_work_area(const QRect& proposed, const QRect& current, const QRect& work,
                        bool ctrl_held) {
    if (ctrl_held)
        return proposed;
    const int h = (proposed.x() + proposed.width()) - (current.x() + current.width());
    const int v = proposed.y() - current.y();
    const int dx = snap_shift(proposed.x(), proposed.x() + proposed.width(), work.x(),
                              work.x() + work.width(), h);
    const int dy = snap_shift(proposed.y(), proposed.y() + proposed.height(), work.y(),
                              work.y() + work.height(), v);
    return proposed.translated(dx, dy);
}

} // namespace tv
