// What a window's tree shows, as text lines, for tests that compare trees.
#pragma once

#include "ui/main_window.h"

#include <QTreeWidget>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tv::test {

// What the tree shows, one line per item, with the members' ids replaced by their names.
inline std::vector<std::string> tree_lines(main_window& w,
                                           const std::map<uint32_t, std::string>& names = {}) {
    auto name = [&](uint32_t id) {
        auto it = names.find(id);
        return it == names.end() ? std::to_string(id) : it->second;
    };
    std::vector<std::string> out;
    QTreeWidget* t = w.tree();
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
        auto* net = static_cast<tree_item*>(t->topLevelItem(i));
        if (net->isHidden())
            continue;
        out.push_back(net->network_name());
        for (int j = 0; j < net->childCount(); ++j) {
            auto* row = static_cast<tree_item*>(net->child(j));
            const bool pending = row->kind() == tree_item::pending_item;
            out.push_back(std::string(pending ? "  pending " : "  member ") +
                          name(row->item_data() & ~pending_bit));
            // The member's presence line hangs below it.
            for (int k = 0; k < row->childCount(); ++k)
                out.push_back("    " + row->child(k)->text(0).toStdString());
        }
    }
    return out;
}

} // namespace tv::test
