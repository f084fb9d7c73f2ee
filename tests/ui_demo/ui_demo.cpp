// Shows one piece of the user interface per scenario and says "ready" on stdout once it is on the
// screen, so that scripts/ui-shot can take its picture. Ends when killed or after a minute. The
// main window's scenarios play the scripted engine's scene, for pictures where there is no server:
// two networks, members in their states, a waiting member, a presence line.
#include "foundation/clock.h"
#include "ui/balloon_tip.h"
#include "ui/chat_hub.h"
#include "ui/chat_window.h"
#include "ui/guide_window.h"
#include "ui/text_ids.h"
#include "ui/ui_texts.h"
#include "ui/fade_button.h"
#include "tests/ui/fake_engine.h"
#include "tests/ui_demo/settings_scenes.h"
#include "ui/main_window.h"
#include "ui/network_details.h"
#include "ui/request_dialogs.h"
#include "ui/pictures.h"
#include "ui/rich_message.h"
#include "ui/session_model.h"
#include "ui/tray.h"
#include "ui/window_look.h"

#include <QApplication>
#include <QDateTime>
#include <QPlainTextEdit>
#include <QStyle>
#include <QGridLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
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

// Where the scenes' main window stands, and the scenes' own address (shown as the title).
void place_window(tv::fake_config& cfg) {
    cfg.confirm_exit = false;
    cfg.window_state[0] = 1;
    cfg.window_state[1] = 80;
    cfg.window_state[2] = 60;
    cfg.window_state[3] = 260;
    cfg.window_state[4] = 460;
    cfg.identity = 0x0A4D0001;
}

// The main window on the scripted engine's scene. tip >= -1: the tooltip of that member of the
// first network (-1: the network's own); menu: "presence", "networks" or "system" opens that
// button's menu.
std::unique_ptr<QWidget> window_scene(int tip, const QString& menu) {
    // They outlive the window, which main destroys first.
    static tv::fake_config cfg;
    static tv::fake_engine eng(cfg);
    place_window(cfg);
    cfg.net_capacity = 32;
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

// The scene with a context menu of the tree open: "member" (fir in lab, where the user may evict:
// Ping bold as the double-click default, Chat greyed as fir's client cannot chat, the user's own
// command), "owner" (river-lan, which the user owns) or "plain" (lab, where the user is a member).
std::unique_ptr<QWidget> tree_menu_scene(const QString& which) {
    std::unique_ptr<QWidget> w = window_scene(-2, {});
    auto* mw = static_cast<tv::main_window*>(w.get());
    auto& api = mw->api();
    auto& cfg = static_cast<tv::fake_config&>(mw->cfg());
    cfg.custom_menu_item = "Remote desktop";
    cfg.custom_menu_command = "xfreerdp /v:$ADDR";
    if (tv::network* river = api.get_network("river-lan"))
        river->perm = 0xB3FE; // the owner's rights
    if (tv::network* lab = api.get_network("lab"))
        lab->perm = which == "member" ? 0x66 : 0x06;
    if (tv::peer* fir = api.get_peer(0x0A4D0021))
        fir->caps = 0;
    QTimer::singleShot(500, mw, [mw, which] {
        QTreeView* tree = mw->tree();
        const tv::SessionModel& m = mw->model();
        QModelIndex item = m.network_index(which == "owner" ? "river-lan" : "lab");
        if (which == "member") {
            for (int r = 0; r < m.rowCount(item); ++r)
                if (tv::SessionModel::peer_id_of(m.index(r, 0, item)) == 0x0A4D0021)
                    item = m.index(r, 0, item);
        }
        tree->setCurrentIndex(item);
        emit tree->customContextMenuRequested(tree->visualRect(item).center());
    });
    return w;
}

// The window offline: no networks, the buttons that need a login greyed.
std::unique_ptr<QWidget> offline_scene() {
    static tv::fake_config cfg;
    static tv::fake_engine eng(cfg);
    place_window(cfg);
    cfg.nickname = "river";
    cfg.presence = true;
    eng.state = 1;
    auto w = std::make_unique<tv::main_window>(eng, cfg, cfg);
    w->start();
    return w;
}

// The scene with a member selected and the keyboard in the tree.
std::unique_ptr<QWidget> selected_scene() {
    std::unique_ptr<QWidget> w = window_scene(-2, {});
    auto* mw = static_cast<tv::main_window*>(w.get());
    QTimer::singleShot(400, mw, [mw] {
        const tv::SessionModel& m = mw->model();
        const QModelIndex net = m.network_index("river-lan");
        mw->tree()->setFocus();
        mw->tree()->setCurrentIndex(m.index(1, 0, net));
    });
    return w;
}

// Says "ready" once (the scenario's picture can be taken).
void say_ready() {
    static bool said = false;
    if (said)
        return;
    said = true;
    std::printf("ready\n");
    std::fflush(stdout);
}
// Set by a scenario that says "ready" itself.
bool ready_by_scenario = false;

// The main window with the pointer resting on the Networks button (xdotool): the button has faded
// to its hover picture.
std::unique_ptr<QWidget> hover_scene() {
    std::unique_ptr<QWidget> w = window_scene(-2, {});
    auto* mw = static_cast<tv::main_window*>(w.get());
    ready_by_scenario = true;
    QTimer::singleShot(1000, mw, [mw] {
        QToolButton* b = mw->networks_button();
        const QPoint at = b->mapToGlobal(b->rect().center());
        QProcess::startDetached("xdotool", {"mousemove", QString::number(at.x()),
                                            QString::number(at.y())});
        QTimer::singleShot(800, [] { say_ready(); });
    });
    return w;
}

// The tray of the main window: "blink" a chat notice waits and the icon blinks; "menu" the tray
// menu opened by a right click on the icon (xdotool); "service-menu" the same for the window of the
// service, for an administrator, its Exit submenu opened from the keyboard; "balloon" the
// connectivity hint shown from the tray, its balloon pointing at the relayed member.
std::unique_ptr<QWidget> tray_scene(const QString& what) {
    std::unique_ptr<QWidget> w = window_scene(-2, {});
    auto* mw = static_cast<tv::main_window*>(w.get());
    tv::tray_notifier& n = mw->tray();
    mw->ui().tree_msg_mask = 4 | 2; // only the relayed hint is new
    if (what == "blink") {
        // Two chat lines nobody has seen yet.
        // A chat line nobody has seen yet.
        tv::msg_reader chat(std::string_view("\x02is the projector free?", 24));
        mw->on_message(mw->api().get_peer(0x0A4D0002), chat, 0);
        return w;
    }
    ready_by_scenario = true;
    const bool service = what == "service-menu";
    if (service) {
        mw->ui().remote_mode = 1;
        mw->ui().is_admin = true;
    }
    if (what == "menu" || service) {
        QTimer::singleShot(1500, mw, [mw, &n, service] {
            const QRect g = n.sink().geometry();
            if (g.isEmpty()) {
                std::fprintf(stderr, "no tray icon to click\n");
                return;
            }
            QMenu* menu = n.menu();
            QObject::connect(menu, &QMenu::aboutToShow, mw, [menu, service] {
                QTimer::singleShot(700, menu, [menu, service] {
                    if (service) {
                        // Up wraps round to Exit, the last item; Right opens its submenu.
                        for (int key : {Qt::Key_Up, Qt::Key_Right}) {
                            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
                            QApplication::sendEvent(menu, &press);
                        }
                    }
                    QTimer::singleShot(700, [] { say_ready(); });
                });
            });
            QProcess::startDetached("xdotool", {"mousemove", QString::number(g.center().x()),
                                                QString::number(g.center().y()), "click", "3"});
        });
    } else {
        QTimer::singleShot(1000, mw, [mw, &n] {
            mw->minimize_to_tray();
            n.check_peer_problems();
            while (!n.queue().empty() && n.queue().items().front() != tv::notice{6, 1, {}})
                n.queue().take_front();
            n.show_system_messages(); // the window comes back with the balloon
            QTimer::singleShot(700, [] { say_ready(); });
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

// The Quick Guide beside the main window on the scripted scene, on the page of the step just
// reached, its arrow shown (the picture is taken in the first flash). The window stands at x: with
// no room on its left the guide goes to its right.
std::unique_ptr<QWidget> guide_scene(int x, uint32_t page = 2) {
    std::unique_ptr<QWidget> w = window_scene(-2, {});
    auto* mw = static_cast<tv::main_window*>(w.get());
    mw->ui().guide_show = true;
    mw->ui().guide_page = page;
    mw->ui().guide_last = page;
    mw->move(x, 60);
    auto* g = new tv::GuideWindow(mw->ui(), mw);
    QTimer::singleShot(600, g, [g, page] {
        g->set_last_reached(page + 1);
        for (int i = 0; i < 5; ++i)
            g->blink_tick(); // to the last flash, which stays for one tick
    });
    return w;
}

// The request dialogs and the Network Details dialog on the scripted engine: a join the server
// refused as full, the create dialog, the details' ban page with nobody banned.
std::unique_ptr<QWidget> dialog_scene(const std::string& which) {
    static tv::fake_config cfg;
    static tv::fake_engine eng(cfg);
    eng.state = 14;
    if (which == "join-full") {
        auto d = std::make_unique<tv::join_dialog>(eng, cfg, nullptr);
        d->move(300, 240);
        d->name_edit()->setText(QStringLiteral("river-lan"));
        d->password_edit()->setText(QStringLiteral("secret"));
        tv::join_dialog* dp = d.get();
        QTimer::singleShot(300, dp, [dp] {
            dp->ok_button()->click();
            eng.result(25);
        });
        return d;
    }
    if (which == "create") {
        auto d = std::make_unique<tv::create_dialog>(eng, nullptr);
        d->move(300, 240);
        d->name_edit()->setText(QStringLiteral("office-lan"));
        return d;
    }
    tv::network& n = eng.add_network("river-lan", 0x0A4D0001, true, 0xB3FE | 0x2000, 0x08);
    eng.add_member("river-lan", 0x0A4D0002, 6, true, "alder");
    n.members.insert(0x0A4D0001);
    n.admins = {0x0A4D0001};
    auto d = std::make_unique<tv::network_details>(eng, cfg, "river-lan", 0x0A4D0001, nullptr);
    d->move(240, 180);
    d->show_page(tv::details_page::bans);
    return d;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setPalette(tv::readable_palette(QApplication::style()->standardPalette()));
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
        {"msg-no-terminal",
         [] {
             return message({tv::ui_format(tv::ids::IDS_E_NO_TERMINAL, {QStringLiteral("10.77.0.2")}),
                             tv::mb_ok | tv::mb_icon_information});
         }},
        {"msg-update-failed",
         [] {
             return message({tv::ui_text(tv::ids::IDS_UPDATE_ERROR), tv::mb_ok | tv::mb_icon_information});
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
        {"window-menu-member", [] { return tree_menu_scene("member"); }},
        {"window-menu-network-owner", [] { return tree_menu_scene("owner"); }},
        {"window-menu-network-member", [] { return tree_menu_scene("plain"); }},
        {"window-offline", [] { return offline_scene(); }},
        {"window-button-hover", [] { return hover_scene(); }},
        {"window-selected", [] { return selected_scene(); }},
        {"chat-peer", [] { return chat_scene(false); }},
        {"chat-network", [] { return chat_scene(true); }},
        {"tray-blink", [] { return tray_scene("blink"); }},
        {"tray-menu", [] { return tray_scene("menu"); }},
        {"tray-menu-service", [] { return tray_scene("service-menu"); }},
        {"tray-balloon", [] { return tray_scene("balloon"); }},
        {"guide", [] { return guide_scene(420); }},
        {"guide-left-edge", [] { return guide_scene(0); }},
        // The step after going online: make or join a network.
        {"guide-network", [] { return guide_scene(420, 3); }},
        {"dialog-join-full", [] { return dialog_scene("join-full"); }},
        {"dialog-create", [] { return dialog_scene("create"); }},
        {"dialog-details-bans", [] { return dialog_scene("details-bans"); }},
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
    // The main window shows its own tray icon.
    if (QSystemTrayIcon::isSystemTrayAvailable() && !qobject_cast<tv::main_window*>(shown.get())) {
        tray = std::make_unique<QSystemTrayIcon>(tv::tray_icon(tv::tray_state::online));
        tray->setToolTip(QStringLiteral("Tervane"));
        tray->show();
    }
    // Painted and placed by the window manager by then.
    if (!ready_by_scenario)
        QTimer::singleShot(700, [] { say_ready(); });
    QTimer::singleShot(60000, &app, &QApplication::quit);
    return app.exec();
}
