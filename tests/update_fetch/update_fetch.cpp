// Runs one accepted update check and download against an update server on loopback and prints
// the outcome: "ok 0|1", "path <where the download is recorded>", then "told <text>" for each
// box the person would see (line ends as blanks). Its folder is the default one, from the
// environment. Usage: tv_update_fetch PORT
#include "tests/ui/fake_engine.h"
#include "ui/update_checker.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int port = argc == 2 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: tv_update_fetch PORT\n");
        return 64;
    }
    tv::fake_config cfg;
    cfg.program_version = {1, 4, 0, 0};
    std::vector<QString> told;
    tv::update_checker::hooks h;
    h.inform = [&told](const QString& t) { told.push_back(t); };
    tv::update_server server;
    server.host = "127.0.0.1";
    server.ports[0] = server.ports[1] = uint16_t(port);
    tv::update_checker checker(cfg, std::move(h), server);
    bool ok = false;
    QObject::connect(&checker, &tv::update_checker::finished, &app, [&](bool r) {
        ok = r;
        app.quit();
    });
    checker.check_accepted();
    app.exec();
    std::printf("ok %d\npath %s\n", ok ? 1 : 0, cfg.update_setup_path.c_str());
    for (QString t : told)
        std::printf("told %s\n", t.replace('\n', ' ').toStdString().c_str());
    return 0;
}
