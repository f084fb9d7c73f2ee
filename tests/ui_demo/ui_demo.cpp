// Shows one piece of the user interface per scenario and says "ready" on stdout once it is on the
// screen, so that scripts/ui-shot can take its picture. Ends when killed or after a minute.
#include "ui/pictures.h"
#include "ui/rich_message.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace {

using tv::message_request;

std::unique_ptr<QWidget> message(const message_request& r) {
    auto box = std::make_unique<tv::rich_message_box>(r, nullptr, [](const QUrl& u) {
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
    };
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
