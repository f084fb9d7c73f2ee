// A window dragged by hand sticks to the work area's edges, leaves them at once, and Ctrl stops it.
#include "ui/snap.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// Passes snap_to_work_area a proposed rectangle, the current one, the work area and the Ctrl
// state, then checks the corner and size that come back. The current rectangle matters as much as
// the distance, because it tells a window nearing an edge from one leaving it. Moving from x 10 to
// 4 lands on 0, while moving from 0 to only 2 lands on 5, just outside the sticking range.
TEST(snap, edges_within_four_pixels_stick_and_a_pull_away_jumps_clear) {
    const QRect work(0, 0, 1000, 700); // right and bottom edges at 1000 and 700
    struct row {
        const char* what;
        QRect current, proposed;
        bool ctrl;
        QPoint want; // top-left after the move
    } rows[] = {
        {"4 px from the left edge, moving left",
         {10, 100, 200, 300},
         {4, 100, 200, 300},
         false,
         {0, 100}},
        {"5 px from the left edge: free", {10, 100, 200, 300}, {5, 100, 200, 300}, false, {5, 100}},
        {"past the left edge by 4", {10, 100, 200, 300}, {-4, 100, 200, 300}, false, {0, 100}},
        {"pulled right off the left edge", {0, 100, 200, 300}, {2, 100, 200, 300}, false, {5, 100}},
        {"Ctrl held", {10, 100, 200, 300}, {4, 100, 200, 300}, true, {4, 100}},
        {"4 px from the right edge", {700, 100, 200, 300}, {796, 100, 200, 300}, false, {800, 100}},
        {"pulled left off the right edge",
         {800, 100, 200, 300},
         {797, 100, 200, 300},
         false,
         {795, 100}},
        {"3 px from the top, moving up", {100, 20, 200, 300}, {100, 3, 200, 300}, false, {100, 0}},
        {"pulled down off the top", {100, 0, 200, 300}, {100, 1, 200, 300}, false, {100, 5}},
        {"near the bottom", {100, 300, 200, 300}, {100, 398, 200, 300}, false, {100, 400}},
        {"pulled up off the bottom", {100, 400, 200, 300}, {100, 398, 200, 300}, false, {100, 395}},
        {"a corner snaps both ways", {20, 20, 200, 300}, {2, 3, 200, 300}, false, {0, 0}},
        {"in the middle nothing changes",
         {300, 200, 200, 300},
         {310, 190, 200, 300},
         false,
         {310, 190}},
    };
    for (const row& r : rows) {
        // Both rectangles have the same type, so a swap would compile; the proposed one goes
        // first, although the rows list the current one first.
        const QRect got = snap_to_work_area(r.proposed, r.current, work, r.ctrl);
        EXPECT_EQ(got.topLeft(), r.want) << r.what;
        EXPECT_EQ(got.size(), r.proposed.size()) << r.what;
    }
}

TEST(snap, a_work_area_that_does_not_start_at_zero) {
    // Left 1027 and top 33 each lie 3 px inside an edge, so both axes snap to the area's own
    // origin.
    const QRect work(1024, 30, 800, 570); // a second screen under a top panel
    EXPECT_EQ(snap_to_work_area({1027, 33, 100, 100}, {1100, 100, 100, 100}, work, false).topLeft(),
              QPoint(1024, 30));
}

} // namespace
} // namespace tv
