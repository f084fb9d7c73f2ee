// Shows one piece of the user interface per scenario and says "ready" on stdout once it is on the
// screen, so that scripts/ui-shot can take its picture. Ends when killed or after a minute. The
// main window's scenarios play the scripted engine's scene, for pictures where there is no server:
// two networks, members in their states, a waiting member, a presence line.
#include "foundation/clock.h"
#include "ui/balloon_tip.h"
#include "ui/chat_hub.h"
#include "ui/chat_window.h"
#include "ui/fade_button.h"
#include "tests/ui/fake_engine.h"
#include "tests/ui_demo/settings_scenes.h"
#include "ui/main_window.h"
#include "ui/pictures.h"
#include "ui/rich_message.h"

#include <QApplication>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QGridLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace {

using tv::message_request;

std::unique_ptr<QWidget> message(const message_request& r) {
    auto box = std::make_unique<tv::RichMessageBox>(r, nullptr, [](const QUrl& u) {
        std::printf("would open %s\n", u.toString().toUtf8().constData());
        return true;
    });
    return box;
}

// The application's mark, the tray's states and the message icons side by side.
std::unique_ptr<QWidget> pictures() {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QStringLiteral("Tervane pictures"));
    auto* grid = new QGridLayout(w.get());
    int col = 0;
    for (int s : {128, 64, 32, 16}) {
        auto* l = new QLabel;
        l->setPixmap(tv::app_picture(s));
        grid->addWidget(l, 0, col++, Qt::AlignBottom);
    }
    col = 0;
    for (tv::tray_state st : {tv::tray_state::offline, tv::tray_state::connecting,
                              tv::tray_state::online, tv::tray_state::news}) {
        auto* l = new QLabel;
        l->setPixmap(tv::tray_icon(st).pixmap(48, 48));
        grid->addWidget(l, 1, col++);
    }
    col = 0;
    for (uint32_t icon :
         {tv::mb_icon_error, tv::mb_icon_question, tv::mb_icon_warning, tv::mb_icon_information}) {
        auto* l = new QLabel;
        l->setPixmap(tv::message_picture(icon, 32));
        grid->addWidget(l, 2, col++);
    }
    w->move(200, 150);
    return w;
}

// A join dialog whose name is too short, with the balloon on the name.
std::unique_ptr<QWidget> balloon() {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QStringLiteral("Join the network"));
    auto* grid = new QGridLayout(w.get());
    grid->addWidget(new QLabel(QStringLiteral("Network name:")), 0, 0);
    auto* name = new QLineEdit(QStringLiteral("ab"));
    grid->addWidget(name, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Password:")), 1, 0);
    auto* pass = new QLineEdit;
    pass->setEchoMode(QLineEdit::Password);
    grid->addWidget(pass, 1, 1);
    grid->addWidget(new QPushButton(QStringLiteral("Join")), 2, 1, Qt::AlignRight);
    w->resize(360, 130);
    w->move(300, 250);
    auto* tip = new tv::BalloonTip(w.get());
    tip->set_timeout(0);
    QTimer::singleShot(300, tip, [tip, name] {
        tip->show_at(name, QStringLiteral("A network name has 4 to 64 characters."),
                     QStringLiteral("Error"), tv::BalloonTip::icon::warning);
    });
    return w;
}

// A strip of five 40x40 state images of a power button: normal, hover, pushed, disabled, lit.
QPixmap power_strip() {
    QPixmap pm(200, 40);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fills[5] = {QColor(0x3a, 0x7c, 0x3a), QColor(0x4f, 0xa8, 0x4f),
                             QColor(0x24, 0x52, 0x24), QColor(0xa0, 0xa0, 0xa0),
                             QColor(0x6c, 0xd0, 0x4c)};
    for (int i = 0; i < 5; ++i) {
        const QRectF r(i * 40 + 3, 3, 34, 34);
        p.setPen(QPen(fills[i].darker(150), 2));
        p.setBrush(fills[i]);
        p.drawEllipse(r);
        p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawArc(r.adjusted(9, 9, -9, -9), 120 * 16, 300 * 16);
        p.drawLine(QPointF(r.center().x(), r.top() + 6), QPointF(r.center().x(), r.center().y()));
    }
    return pm;
}

// Fading buttons at rest, lit and disabled.
std::unique_ptr<QWidget> fade() {
    auto w = std::make_unique<QWidget>();
    w->setWindowTitle(QStringLiteral("Buttons"));
    auto* grid = new QGridLayout(w.get());
    const char* names[] = {"normal", "highlighted", "disabled"};
    for (int i = 0; i < 3; ++i) {
        auto* b = new tv::FadeButton;
        b->set_picture(power_strip());
        if (i == 1)
            b->set_highlight(1);
        if (i == 2)
            b->setEnabled(false);
        grid->addWidget(b, 0, i, Qt::AlignHCenter);
        grid->addWidget(new QLabel(QString::fromUtf8(names[i])), 1, i, Qt::AlignHCenter);
    }
    w->move(350, 300);
    return w;
}

QString long_text() {
    QString t = QStringLiteral(
        "Tervane could not bring up its network adapter within the time it allows for it.\n\n");
    for (int i = 0; i < 6; ++i)
        t += QStringLiteral(
            "The adapter is a virtual network interface of this machine; while it is down, no "
            "member of your networks can reach you and you cannot reach them. ");
    t += QStringLiteral("\n\nCheck that the adapter was installed, then go online again.");
    return t;
}

// The main window on the scripted engine's scene. tip >= -1: the tooltip of that member of the
// first network (-1: the network's own); menu: "presence", "networks" or "system" opens that
// button's menu.
std::unique_ptr<QWidget> window_scene(int tip, const QString& menu) {
    // They outlive the window, which main destroys first.
    static tv::fake_config cfg;
    static tv::fake_engine eng(cfg);
    cfg.confirm_exit = false;
    cfg.window_state[0] = 1;
    cfg.window_state[1] = 80;
    cfg.window_state[2] = 60;
    cfg.window_state[3] = 260;
    cfg.window_state[4] = 460;
    cfg.net_capacity = 32;
    cfg.identity = 0x0A4D0001; // the scene's own address, shown as the title from the start
    auto w = std::make_unique<tv::main_window>(eng, cfg, cfg);
    QObject::connect(w.get(), &tv::main_window::quit_requested, qApp, &QApplication::quit);
    w->start();
    tv::play_demo_scenario(eng, cfg);
    // Traffic just now on the direct member, so its icon shows a tunnel in use.
    eng.count_traffic(0x0A4D0002, 1520, 1843200, 1498, 2201000, tv::clock_ms());
    tv::main_window* wp = w.get();
    if (tip >= -1) {
        QTimer::singleShot(500, wp, [wp, tip] {
            QTreeView* tree = wp->tree();
            const tv::SessionModel& m = wp->model();
            const QModelIndex net = m.index(0, 0);
            if (!net.isValid() || tip >= m.rowCount(net))
                return;
            const QModelIndex item = tip < 0 ? net : m.index(tip, 0, net);
            tree->setCurrentIndex(item);
            const QPoint local = tree->visualRect(item).center();
            QHelpEvent ev(QEvent::ToolTip, local, tree->viewport()->mapToGlobal(local));
            QApplication::sendEvent(tree->viewport(), &ev);
        });
    }
    if (!menu.isEmpty()) {
        QTimer::singleShot(500, wp, [wp, menu] {
            QToolButton* b = menu == "presence"   ? wp->presence_button()
                             : menu == "networks" ? wp->networks_button()
                                                  : wp->system_button();
            b->click();
        });
    }
    return w;
}

// A chat window beside the main window on the scripted scene: the conversation with a peer (own,
// peer and note lines, the typing notice, the secured label) or the network chat of river-lan
// (headers with the sender, indented texts, a network message, membership notes).
std::unique_ptr<QWidget> chat_scene(bool network) {
    std::unique_ptr<QWidget> w = window_scene(-2, {});
    auto* mw = static_cast<tv::main_window*>(w.get());
    auto& chats = mw->chats();
    chats.log_folder = "/nonexistent/Chat Logs"; // the scene logs nothing
    const qint64 t0 = QDateTime(QDate(2026, 3, 9), QTime(14, 5, 0)).toSecsSinceEpoch();
    tv::ChatWindow* c;
    if (!network) {
        c = chats.open_peer_chat(0x0A4D0002, false);
        c->add_line(QString::fromUtf8("hi alder, is the build server up again?"), tv::chat_kind::own,
                    t0 + 7);
        c->add_line(QString::fromUtf8("yes since noon \xe2\x80\x94 see https://example.org/status "
                                      "<b>markup stays text</b>"),
                    tv::chat_kind::peer, t0 + 31);
        c->add_line(QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97 and e\xcc\x81 and "
                                      "\xf0\x9f\x91\x8d work too"),
                    tv::chat_kind::peer, t0 + 40);
        c->add_line(QStringLiteral("great, thanks"), tv::chat_kind::own, t0 + 52);
        c->add_line(QStringLiteral("10.77.0.2 - alder is offline"), tv::chat_kind::note, t0 + 90);
        c->add_line(QStringLiteral("10.77.0.2 - alder is online"), tv::chat_kind::note, t0 + 95);
        c->set_typing(true);
        c->refresh_secured();
    } else {
        c = chats.open_network_chat("river-lan", false);
        chats.announce();
        c->add_line(QStringLiteral("Backups run tonight at 22:00."), tv::chat_kind::network, t0 + 1);
        c->add_line(QStringLiteral("who has the projector?"), tv::chat_kind::peer, t0 + 20,
                    QStringLiteral("[10.77.0.2 - alder]"));
        c->add_line(QStringLiteral("I do, room 4"), tv::chat_kind::own, t0 + 33);
    }
    c->move(370, 60);
    c->resize(470, 380);
    c->show();
    c->input()->setPlainText(network ? QString() : QStringLiteral("on my way"));
    return w;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setWindowIcon(tv::app_icon());
    const char* scenario = argc > 1 ? argv[1] : "";

    std::map<std::string, std::function<std::unique_ptr<QWidget>()>> scenarios = {
        {"msg-plain",
         [] {
             return message({QStringLiteral("The network \"office\" was created."),
                             tv::mb_ok | tv::mb_icon_information});
         }},
        {"msg-yesno",
         [] {
             return message(
                 {QStringLiteral("[b]dana[/] asks to join the network [b]office[/].\n"
                                 "[c 0000F0]Approve only members you know.[/]\n"
                                 "[B]How approval works: [l]https://example.org/help/approve[/]"),
                  tv::mb_yes_no | tv::mb_icon_question | tv::mb_markup | tv::mb_default_button2});
         }},
        {"msg-long",
         [] {
             return message({long_text(), tv::mb_ok | tv::mb_icon_warning});
         }},
        {"pictures", [] { return pictures(); }},
        {"balloon", [] { return balloon(); }},
        {"fade", [] { return fade(); }},
        {"window", [] { return window_scene(-2, {}); }},
        {"window-tip-network", [] { return window_scene(-1, {}); }},
        {"window-tip-direct", [] { return window_scene(0, {}); }},
        {"window-tip-relayed", [] { return window_scene(1, {}); }},
        {"window-menu-presence", [] { return window_scene(-2, "presence"); }},
        {"window-menu-networks", [] { return window_scene(-2, "networks"); }},
        {"window-menu-system", [] { return window_scene(-2, "system"); }},
        {"chat-peer", [] { return chat_scene(false); }},
        {"chat-network", [] { return chat_scene(true); }},
    };
    tv::add_settings_scenes(scenarios);
    auto it = scenarios.find(scenario);
    if (it == scenarios.end()) {
        std::fprintf(stderr, "usage: tervane-ui-demo SCENARIO\nscenarios:");
        for (const auto& s : scenarios)
            std::fprintf(stderr, " %s", s.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::unique_ptr<QWidget> shown = it->second();
    shown->show();
    std::unique_ptr<QSystemTrayIcon> tray;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = std::make_unique<QSystemTrayIcon>(tv::tray_icon(tv::tray_state::online));
        tray->setToolTip(QStringLiteral("Tervane"));
        tray->show();
    }
    // Painted and placed by the window manager by then.
    QTimer::singleShot(700, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
