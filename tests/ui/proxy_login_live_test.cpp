// The Web Proxy Login against a real proxy: tests/e2e/proxy_login_e2e.sh starts the test mediation
// server, squid asking for Basic credentials, and a client as a service whose proxy user has no
// password yet, then runs this test with the service's link socket in TV_PROXY_LINK and the
// passwords to type, in order, in TV_PROXY_PASSWORDS ("wrong,right"). The window goes online; each
// time the proxy refuses, the login dialog must open and gets the next password typed into it; the
// last one must get the link through. Skipped without TV_PROXY_LINK.
#include "engine/session_state.h"
#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "foundation/log.h"
#include "shell/rpc_client.h"
#include "shell/rpc_link.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"
#include "ui/connection_dialogs.h"
#include "ui/dialog_wiring.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace tv {
namespace {

// Opens the real login dialog and types the next password into it, as a person would.
class typing_prompter final : public window_prompter {
public:
    typing_prompter(config_store& cfg, std::vector<std::string> passwords)
        : m_cfg(cfg), m_passwords(std::move(passwords)) {}
    void inform(const QString& t) override { informed << t; }
    bool ask(const QString&) override { return false; }
    bool proxy_login() override {
        ++logins;
        proxy_login_dialog d(m_cfg);
        if (logins > int(m_passwords.size()))
            return false; // more questions than passwords: Cancel
        const std::string pw = m_passwords[size_t(logins - 1)];
        QTimer::singleShot(0, &d, [&d, pw] {
            d.password->setFocus();
            d.password->selectAll();
            QTest::keyClicks(d.password, QString::fromStdString(pw));
            QTest::keyClick(d.password, Qt::Key_Return);
        });
        return d.exec() == QDialog::Accepted;
    }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    // A first start enrols through the proxy as well.
    std::optional<std::string> enrol_nickname(const std::string&) override { return "proxy-e2e"; }

    int logins = 0;
    QStringList informed;

private:
    config_store& m_cfg;
    std::vector<std::string> m_passwords;
};

// Runs the user interface's loop until done() or the limit (the e2e script's own budget is the
// real bound; this one only keeps a broken run from hanging).
template <class F> bool until(F done, int limit_s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        fdl_gui_round();
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(proxy_login_live, a_refused_password_asks_again_and_the_right_one_gets_through) {
    const char* link_path = std::getenv("TV_PROXY_LINK");
    const char* pw = std::getenv("TV_PROXY_PASSWORDS");
    if (!link_path || !*link_path || !pw)
        GTEST_SKIP() << "runs from tests/e2e/proxy_login_e2e.sh (TV_PROXY_LINK)";
    fdl_init();
    std::vector<std::string> passwords;
    std::stringstream in(pw);
    for (std::string p; std::getline(in, p, ',');)
        passwords.push_back(p);
    ASSERT_FALSE(passwords.empty());

    unique_fd fd;
    ASSERT_EQ(rpc_open_link(link_path, {0}, 15000, fd), link_result::ok) << link_path;
    rpc_client link;
    ASSERT_TRUE(link.init(frame_io_new(buf_io_new(file_io_new(fd.release()), 0x100000), 0x100000,
                                       false)));
    link.window_state[0] = 2; // the main window stays in the tray
    link.confirm_exit = false;
    typing_prompter prompts(link, passwords);
    main_window w(link, link, link, &prompts);
    w.start();
    ASSERT_EQ(session_state(link.state), session_state::offline);
    w.power(); // go online, as the Power button does

    const bool online = until([&] { return session_state(link.state) == session_state::online; }, 120);
    EXPECT_TRUE(online) << "state " << link.state << ", logins " << prompts.logins;
    // One question for each refused password, then none.
    EXPECT_EQ(prompts.logins, int(passwords.size()));
    EXPECT_TRUE(prompts.informed.isEmpty()) << prompts.informed.join("|").toStdString();
    EXPECT_EQ(link.io_mode, 4u); // through the proxy
    EXPECT_EQ(link.srv_proxy_pass, passwords.back());
    std::printf("proxy login: %d question(s), online through the proxy\n", prompts.logins);
    std::fflush(stdout);
    w.close();
}

// Then, with the same service still running: the settings dialog turns UPnP off, Connection
// Preferences turn the proxy off and fix the UDP port (TV_SETTINGS_UDP_PORT); Power off and on
// again, and the service's next connection is direct (the script checks the port and UPnP in the
// service's namespace and log).
TEST(proxy_login_live, settings_take_effect_at_the_next_connection_without_a_restart) {
    const char* link_path = std::getenv("TV_PROXY_LINK");
    const char* port = std::getenv("TV_SETTINGS_UDP_PORT");
    if (!link_path || !*link_path || !port)
        GTEST_SKIP() << "runs from tests/e2e/proxy_login_e2e.sh (TV_PROXY_LINK)";
    fdl_init();
    unique_fd fd;
    ASSERT_EQ(rpc_open_link(link_path, {0}, 15000, fd), link_result::ok) << link_path;
    rpc_client link;
    ASSERT_TRUE(link.init(frame_io_new(buf_io_new(file_io_new(fd.release()), 0x100000), 0x100000,
                                       false)));
    link.window_state[0] = 2;
    typing_prompter prompts(link, {});
    main_window w(link, link, link, &prompts);
    w.start();
    ASSERT_TRUE(until([&] { return session_state(link.state) == session_state::online; }, 60));
    ASSERT_EQ(link.io_mode, 4u);
    ASSERT_TRUE(link.upnp);

    settings_dialog settings(link, link, link, make_settings_env(w, &prompts, nullptr));
    settings.show_page(settings_dialog::page_system);
    settings.disable_upnp->click();
    settings.accept();
    EXPECT_FALSE(link.upnp);

    connection_dialog conn(link);
    conn.mode->button(0)->click();
    if (!conn.fix_udp->isChecked())
        conn.fix_udp->click();
    conn.udp_port->setText(QString::fromLatin1(port));
    conn.accept();
    ASSERT_EQ(conn.result(), QDialog::Accepted);

    w.power(); // offline
    ASSERT_TRUE(until([&] { return session_state(link.state) == session_state::offline; }, 30));
    w.power(); // and online again, in the same service process
    EXPECT_TRUE(until([&] { return session_state(link.state) == session_state::online; }, 120))
        << "state " << link.state;
    EXPECT_EQ(link.io_mode, 1u); // straight to the server, no proxy
    EXPECT_EQ(link.srv_conn_mask & 0x04, 0u);
    std::printf("settings live: online directly, UDP port %s asked for\n", port);
    std::fflush(stdout);
}

} // namespace
} // namespace tv
