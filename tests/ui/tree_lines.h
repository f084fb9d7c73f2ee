// What a window's tree shows, as text lines, for tests that compare trees.
#pragma once

#include "ui/main_window.h"


#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tv::test {

// What the tree shows (its model), one line per row, with the members' ids replaced by their names.
inline std::vector<std::string> tree_lines(main_window& w,
                                           const std::map<uint32_t, std::string>& names = {}) {
    auto name = [&](uint32_t id) {
        auto it = names.find(id);
        return it == names.end() ? std::to_string(id) : it->second;
    };
    std::vector<std::string> out;
    const SessionModel& m = w.model();
    for (int i = 0; i < m.rowCount(); ++i) {
        const QModelIndex net = m.index(i, 0);
        out.push_back(SessionModel::network_of(net));
        for (int j = 0; j < m.rowCount(net); ++j) {
            const QModelIndex row = m.index(j, 0, net);
            const bool pending = SessionModel::kind_of(row) == item_kind::pending;
            out.push_back(std::string(pending ? "  pending " : "  member ") +
                          name(SessionModel::peer_id_of(row)));
            // The member's presence line hangs below it.
            for (int k = 0; k < m.rowCount(row); ++k)
                out.push_back("    " + m.index(k, 0, row).data().toString().toStdString());
        }
    }
    return out;
}

} // namespace tv::test
