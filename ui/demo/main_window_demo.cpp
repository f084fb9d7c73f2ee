// Shows the main window against the scripted engine's scene, for pictures of the window where
// there is no server: two networks, members in their states, a waiting member, a presence line.
// Options: --tip <member> shows the tooltip of that member of the first network (0-based), -1 the
// network's own; --menu presence|networks|system opens that button's menu; --quit-after <ms> ends
// the program.
#include "foundation/clock.h"
#include "ui/fake_engine.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QHelpEvent>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle("Fusion");
    int tip = -2, quit_after = 0;
    QString menu;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--tip")
            tip = args[i + 1].toInt();
        else if (args[i] == "--menu")
            menu = args[i + 1];
        else if (args[i] == "--quit-after")
            quit_after = args[i + 1].toInt();
    }

    tv::fake_config cfg;
    tv::fake_engine eng(cfg);
    cfg.confirm_exit = false;
    cfg.window_state[0] = 1;
    cfg.window_state[1] = 80;
    cfg.window_state[2] = 60;
    cfg.window_state[3] = 260;
    cfg.window_state[4] = 460;
    cfg.net_capacity = 32;
    cfg.identity = 0x0A4D0001; // the scene's own address, shown as the title from the start
    tv::main_window w(eng, cfg, cfg);
    QObject::connect(&w, &tv::main_window::quit_requested, &app, &QApplication::quit);
    w.start();
    tv::play_demo_scenario(eng, cfg);
    // Traffic just now on the direct member, so its icon shows a tunnel in use.
    eng.count_traffic(0x0A4D0002, 1520, 1843200, 1498, 2201000, tv::clock_ms());

    if (tip >= -1) {
        QTimer::singleShot(600, &w, [&w, tip] {
            QTreeWidget* tree = w.tree();
            QTreeWidgetItem* net = tree->topLevelItem(0);
            if (!net || tip >= net->childCount())
                return;
            QTreeWidgetItem* item = tip < 0 ? net : net->child(tip);
            tree->setCurrentItem(item);
            const QRect r = tree->visualItemRect(item);
            const QPoint local = r.center();
            QHelpEvent ev(QEvent::ToolTip, local, tree->viewport()->mapToGlobal(local));
            QApplication::sendEvent(tree->viewport(), &ev);
        });
    }
    if (!menu.isEmpty()) {
        QTimer::singleShot(600, &w, [&w, menu] {
            QToolButton* b = menu == "presence"   ? w.presence_button()
                             : menu == "networks" ? w.networks_button()
                                                  : w.system_button();
            b->click();
        });
    }
    if (quit_after > 0)
        QTimer::singleShot(quit_after, &app, &QApplication::quit);
    return app.exec();
}
