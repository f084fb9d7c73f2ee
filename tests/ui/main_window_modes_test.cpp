// The window the tervane program makes, in both of its modes, against the test mediation server:
// on the engine of this process (application mode) and on the service's engine through the
// user-interface link (service mode). Both must show the same tree as another client joins, asks
// to join and is approved; Exit clears the run flag after the rich box's question.
#include "shell/shell_state.h"

#include "engine/network_tlv.h"
#include "engine/session.h"
#include "foundation/config.h"
#include "shell/rpc_client.h"
#include "shell/rpc_session.h"
#include "tests/engine/client_keys.h"
#include "tests/mediator/mediator.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/run_loop.h"
#include "tests/support/temp_root.h"
#include "tests/support/file_text.h"
#include "foundation/log.h"
#include "transport/buf_io.h"
#include "transport/file_io.h"
#include "transport/frame_io.h"
#include "tests/ui/fake_engine.h"
#include "ui/main_rules.h"
#include "ui/main_window.h"
#include "ui/tray.h"
#include "ui/qt_ui_host.h"
#include "ui/text_ids.h"
#include "ui/window_commands.h"
#include "ui/network_details.h"
#include "ui/request_dialogs.h"
#include "ui/ui_texts.h"
#include "tests/ui/tree_lines.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <QMouseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace tv::test {
namespace {

enum class mode { application, service };

// Every box the window asks for; questions are answered with yes_no (Yes unless a test says).
struct recording_boxes final : prompter {
    std::vector<message_request> asked;
    int yes_no = id_yes;
    int ask(const message_request& r) override {
        asked.push_back(r);
        return (r.flags & 0xF) == mb_yes_no ? yes_no : id_ok;
    }
};

// A client without a window: the one that joins.
struct plain_client {
    client_keys ck;
    fake_settings cfg;
    std::unique_ptr<session> s;
    std::unique_ptr<tap> adapter;
    plain_client(const bytes& server_record, uint16_t port) : ck(server_record) {
        cfg.port = port;
        s = std::make_unique<session>(cfg, *ck.keys);
        adapter.reset(new_null_tap(s.get()));
        s->set_tap(adapter.get());
        s->start(0);
    }
    ~plain_client() {
        s->go_offline();
        s->set_ses_cb(nullptr);
    }
};

// The client with the window, made by the program's own window factory. In service mode the
// window's engine is the link's client; the service's end of the link serves the real session.
struct window_client : plain_client {
    temp_root root;
    config svc_cfg; // the service's configuration (service mode)
    fake_config ui; // the process's settings (application mode)
    std::unique_ptr<rpc_session> link;
    std::unique_ptr<rpc_client> remote;
    ShellState st;
    int argc = 1;
    char arg0[8] = "tervane";
    char* argv[2] = {arg0, nullptr};
    std::unique_ptr<qt_ui_host> host;
    recording_boxes boxes;
    std::unique_ptr<QWidget> window;

    using plain_client::plain_client;
    ~window_client() {
        window.reset();
        remote.reset();
        link.reset();
        the_config_store = nullptr;
        the_ui_settings = nullptr;
    }

    // Once logged in: the process's view of the engine, then the window on it.
    bool open(mode m) {
        if (m == mode::application) {
            ui.identity = cfg.id;
            ui.window_state[0] = 2; // hidden: no desktop needed
            ui.confirm_exit = true;
            ui.presence = true; // presence lines under the members
            st.api = s.get();
            the_config_store = &ui;
            the_ui_settings = &ui;
        } else {
            svc_cfg.config_folder = root.config_home() + "/Tervane";
            std::filesystem::create_directories(svc_cfg.config_folder);
            svc_cfg.identity = cfg.id;
            svc_cfg.window_state[0] = 2;
            svc_cfg.confirm_exit = true;
            svc_cfg.presence = true;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
                return false;
            link = std::make_unique<rpc_session>(*s, svc_cfg, rpc::sender_rights::owner);
            link->attach(frame_io_new(buf_io_new(file_io_new(sv[1]), 0x100000), 0x100000, false));
            remote = std::make_unique<rpc_client>(rpc_client::wait_scope::whole_loop);
            if (!remote->init(
                    frame_io_new(buf_io_new(file_io_new(sv[0]), 0x100000), 0x100000, false)))
                return false;
            st.api = remote.get();
            the_config_store = remote.get();
            the_ui_settings = remote.get();
        }
        host = std::make_unique<qt_ui_host>(argc, argv);
        host->set_prompter(&boxes);
        window = make_main_window_factory(*host)(st);
        return w() != nullptr;
    }
    main_window* w() const { return qobject_cast<main_window*>(window.get()); }
};

class window_modes : public ::testing::TestWithParam<mode> {
protected:
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(med.start());
        med.start_thread();
        a = std::make_unique<window_client>(med.key_file_record(), med.tcp_endpoint().port);
        b = std::make_unique<plain_client>(med.key_file_record(), med.tcp_endpoint().port);
        a->s->go_online();
        b->s->go_online();
        ASSERT_TRUE(until([&] { return a->s->state == st_online && b->s->state == st_online; }));
        ASSERT_TRUE(a->open(GetParam()));
        names = {{b->cfg.id, "B"}};
    }
    void TearDown() override {
        a.reset();
        b.reset();
        med.stop();
    }
    // Runs the engine's loop and the window's events together.
    bool until(const std::function<bool()>& pred) {
        return run_until([&] {
            QCoreApplication::processEvents();
            return pred();
        });
    }
    // The tree as one text, for failure messages.
    std::string shown() {
        std::string out;
        for (const std::string& l : tree_lines(*a->w(), names))
            out += l + "\n";
        return out;
    }
    bool shows(const std::vector<std::string>& lines) {
        return until([&] { return tree_lines(*a->w(), names) == lines; });
    }

    med::mediator med;
    std::unique_ptr<window_client> a;
    std::unique_ptr<plain_client> b;
    std::map<uint32_t, std::string> names;
};

TEST_P(window_modes, tree_follows_the_server_and_exit_clears_the_run_flag) {
    main_window& w = *a->w();
    session_api& api = w.api(); // the window's own engine: the session, or the link
    a->cfg.online_nets = {"lab", "club"};
    b->cfg.online_nets = {"lab"};

    api.create_network("lab", "secret");
    ASSERT_TRUE(until([&] { return w.model().network_index("lab").isValid(); }));
    b->s->join_network("lab", "secret", 0);
    ASSERT_TRUE(shows({"lab", "  member B"})) << shown();
    // B sets its status: a presence line under it.
    b->cfg.status = "at lunch";
    b->s->set_status_text();
    const std::vector<std::string> joined = {"lab", "  member B", "    at lunch"};
    ASSERT_TRUE(shows(joined)) << shown();

    // A request to a network that needs approval: listed last, as waiting.
    api.create_network("club", "pw");
    ASSERT_TRUE(until([&] { return a->s->get_network("club") != nullptr; }));
    b->s->join_network("club", "", 1);
    const std::vector<std::string> asked = {"lab", "  member B", "    at lunch", "club",
                                            "  pending B"};
    ASSERT_TRUE(shows(asked)) << shown();
    // The request waits in the tray: the member notice, and the hint until the user has seen it.
    auto queued = [&](notice n) {
        const auto& q = w.tray().queue().items();
        return std::find(q.begin(), q.end(), n) != q.end();
    };
    ASSERT_TRUE(until([&] { return queued({5, 0, {}}) && queued({6, 4, {}}); }));
    EXPECT_TRUE(w.tray().blinking());

    // The approval goes out through the window's engine.
    net_answer_requests(api, "club", request_approve, {b->cfg.id});
    const std::vector<std::string> approved = {"lab",  "  member B", "    at lunch",
                                               "club", "  member B", "    at lunch"};
    ASSERT_TRUE(shows(approved)) << shown();
    // Answered: the hint goes with the request.
    ASSERT_TRUE(until([&] { return !queued({6, 4, {}}); }));

    // Exit asks first (a rich box: Yes and No when the program ends; OK and Cancel when only the
    // window of the service goes), then ends the user interface.
    ASSERT_TRUE(a->st.run.load());
    w.exit_clicked();
    ASSERT_EQ(a->boxes.asked.size(), 1u);
    EXPECT_EQ(a->boxes.asked[0].flags & 0xF, GetParam() == mode::service ? mb_ok_cancel : mb_yes_no);
    EXPECT_FALSE(a->st.run.load());
}

// A server that takes the link and never answers the HELO: the login waits, the window does not.
// The user's click on Power goes through Qt's event loop while the login still waits and takes the
// session offline; the window then ends with the run flag, as the program runs it.
TEST(window_slow_server, the_window_answers_while_the_server_holds_the_login) {
    fdl_init();
    med::mediator silent; // listening, but no thread serves it
    ASSERT_TRUE(silent.start());
    plain_client a(silent.key_file_record(), silent.tcp_endpoint().port);
    fake_config ui;
    ui.identity = 0x05010001;
    ui.window_state[0] = 2;
    ShellState st;
    st.api = a.s.get();
    the_config_store = &ui;
    the_ui_settings = &ui;
    int argc = 1;
    char arg0[] = "tervane";
    char* argv[] = {arg0, nullptr};
    qt_ui_host host(argc, argv);
    recording_boxes boxes;
    host.set_prompter(&boxes);
    host.set_main_window_factory(make_main_window_factory(host));

    a.s->go_online();
    bool posted = false;
    uint32_t state_at_click = 0;
    std::function<void()> watch = [&] {
        auto* w = qobject_cast<main_window*>(host.main_window());
        if (!posted && w != nullptr && a.s->state == st_helo) {
            posted = true;
            QToolButton* power = w->power_button();
            QObject::connect(power, &QToolButton::pressed, [&] { state_at_click = a.s->state; });
            // As the user's click arrives: queued for Qt's event loop, not delivered here.
            const QPointF at(power->width() / 2.0, power->height() / 2.0);
            for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                QCoreApplication::postEvent(
                    power,
                    new QMouseEvent(t, at, power->mapToGlobal(at), Qt::LeftButton,
                                    t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                    Qt::NoModifier));
        }
        if (posted && a.s->state == st_offline)
            st.run.store(false);
        else
            fdl_post(0, watch);
    };
    fdl_post(0, watch);
    host.run_main_window(st);
    the_config_store = nullptr;
    the_ui_settings = nullptr;
    EXPECT_EQ(state_at_click, st_helo); // the server still held the login
    EXPECT_EQ(a.s->state, st_offline);
    EXPECT_TRUE(boxes.asked.empty());
}

// The tree's commands, as the context menus run them, against the server: each reaches the
// server through the window's engine (the link in service mode), and a refusal is shown.
TEST_P(window_modes, context_menu_commands_reach_the_server) {
    main_window& w = *a->w();
    session_api& api = w.api();
    window_commands& cmd = w.commands();
    const uint32_t bid = b->cfg.id;
    a->cfg.online_nets = {"lab", "club"};
    b->cfg.online_nets = {"lab", "club", "bnet"};

    api.create_network("lab", "secret");
    ASSERT_TRUE(until([&] { return w.model().network_index("lab").isValid(); }));
    b->s->join_network("lab", "secret", 0);
    ASSERT_TRUE(shows({"lab", "  member B"})) << shown();

    // The network's tip as the owner sees it, once B's presence in it has come (through the
    // link it can follow the member's own line).
    QString tip;
    EXPECT_TRUE(until([&] {
        tip = w.model().network_index("lab").data(Qt::ToolTipRole).toString();
        return tip.contains("Status: 1 member, 1 online"); // B
    })) << tip.toStdString();
    EXPECT_TRUE(tip.contains("Owner: You")) << tip.toStdString();
    EXPECT_FALSE(tip.contains("-1")) << tip.toStdString();
    EXPECT_FALSE(tip.contains("0.0.0.0")) << tip.toStdString();

    // Offline and online again in the network.
    auto online_in_lab = [&] {
        return a->s->get_network("lab") && a->s->get_network("lab")->online;
    };
    ASSERT_TRUE(until(online_in_lab));
    cmd.network_command(ids::ID_OFFLINE, "lab");
    ASSERT_TRUE(until([&] { return !online_in_lab(); }));
    ASSERT_TRUE(until([&] {
        const network* n = w.model().find_network("lab");
        return n && !n->online;
    }));
    cmd.network_command(ids::ID_ONLINE, "lab");
    ASSERT_TRUE(until(online_in_lab));

    // Block reaches the engine's record (and the window's view of it); again unblocks.
    auto blocked = [&](uint8_t v) {
        return until([&] {
            return a->s->get_peer(bid) && a->s->get_peer(bid)->blocked == v &&
                   api.get_peer(bid)->blocked == v;
        });
    };
    cmd.peer_command(ids::ID_NODE_BLOCK, "lab", bid);
    ASSERT_TRUE(blocked(1));
    cmd.peer_command(ids::ID_NODE_BLOCK, "lab", bid);
    ASSERT_TRUE(blocked(0));

    // A request answered: rejected first, approved when asked again.
    api.create_network("club", "pw");
    ASSERT_TRUE(until([&] { return w.model().network_index("club").isValid(); }));
    b->s->join_network("club", "", 1);
    ASSERT_TRUE(until([&] {
        const network* n = a->s->get_network("club");
        return n && n->requests.count(bid);
    }));
    cmd.request_command(ids::ID_REJECT, "club", bid | pending_bit);
    ASSERT_TRUE(until([&] { return a->s->get_network("club")->requests.empty(); }));
    EXPECT_EQ(b->s->get_network("club"), nullptr);
    b->s->join_network("club", "", 1);
    ASSERT_TRUE(until([&] { return a->s->get_network("club")->requests.count(bid) != 0; }));
    cmd.request_command(ids::ID_APPROVE, "club", bid | pending_bit);
    ASSERT_TRUE(until([&] { return b->s->get_network("club") != nullptr; }));

    // Evict (the question is answered Yes) and the member is gone from the network.
    a->boxes.asked.clear();
    cmd.peer_command(ids::ID_NODE_EVICT, "club", bid);
    ASSERT_TRUE(until([&] { return b->s->get_network("club") == nullptr; }));
    ASSERT_EQ(a->boxes.asked.size(), 1u);
    EXPECT_EQ(a->boxes.asked[0].flags & 0xF, mb_yes_no);

    // Another's network: deleting it is refused, and the refusal is shown; leaving works.
    b->s->create_network("bnet", "pw2");
    ASSERT_TRUE(until([&] { return b->s->get_network("bnet") != nullptr; }));
    api.join_network("bnet", "pw2", 0);
    ASSERT_TRUE(until([&] { return w.model().network_index("bnet").isValid(); }));
    a->boxes.asked.clear();
    cmd.network_command(ids::ID_DESTROY, "bnet");
    ASSERT_TRUE(until([&] { return a->boxes.asked.size() == 2; }));
    EXPECT_EQ(a->boxes.asked[0].flags & 0xF, mb_yes_no); // sure?
    EXPECT_TRUE(a->boxes.asked[1].text.startsWith("The server refused the request (code "))
        << a->boxes.asked[1].text.toStdString();
    EXPECT_NE(b->s->get_network("bnet"), nullptr);
    cmd.network_command(ids::ID_LEAVE, "bnet");
    ASSERT_TRUE(until([&] { return !w.model().network_index("bnet").isValid(); }));
    EXPECT_EQ(a->boxes.asked.size(), 2u); // leaving succeeded: nothing more shown
}

// Power off and on: the members and their presence lines come back with the new login.
TEST_P(window_modes, presence_lines_come_back_after_power_off_and_on) {
    main_window& w = *a->w();
    session_api& api = w.api();
    a->cfg.online_nets = {"lab"};
    b->cfg.online_nets = {"lab"};
    api.create_network("lab", "secret");
    ASSERT_TRUE(until([&] { return w.model().network_index("lab").isValid(); }));
    b->s->join_network("lab", "secret", 0);
    b->cfg.status = "at lunch";
    b->s->set_status_text();
    const std::vector<std::string> joined = {"lab", "  member B", "    at lunch"};
    ASSERT_TRUE(shows(joined)) << shown();

    // The window's view of the state (the link's, in service mode) decides what Power does.
    w.power();
    ASSERT_TRUE(until([&] { return a->s->state == st_offline && api.state == st_offline; }));
    ASSERT_TRUE(shows({})) << shown();
    w.power();
    ASSERT_TRUE(until([&] { return a->s->state == st_online && api.state == st_online; }));
    ASSERT_TRUE(shows(joined)) << shown();
}

// Each request dialog against the server, in both modes: what the server answers is what the
// dialog shows.
TEST_P(window_modes, request_dialogs_show_the_servers_answers) {
    main_window& w = *a->w();
    session_api& api = w.api();
    // The run's log, to look for the passwords in afterwards (never created by the log itself).
    const std::string kept_log = log_file();
    const std::string run_log = a->root.root() + "/run.log";
    std::ofstream(run_log).close();
    log_set_file(run_log);
    struct restore {
        std::string path;
        ~restore() { log_set_file(path); }
    } restore_log{kept_log};
    std::vector<message_request> later;
    auto after = [&later](const message_request& r) { later.push_back(r); };
    // Sends with OK and waits for the answer (the dialog ends or stops waiting).
    auto answered = [&](request_dialog& d) {
        d.ok_button()->click();
        return until([&] { return !d.pending(); });
    };

    create_dialog c(api, &a->boxes, &w);
    c.show();
    c.name_edit()->setText("office");
    c.password_edit()->setText("lab-pw");
    ASSERT_TRUE(answered(c));
    EXPECT_EQ(c.result(), QDialog::Accepted);
    ASSERT_TRUE(until([&] {
        const network* n = api.get_network("office");
        return n && n->online;
    }));
    create_dialog dup(api, &a->boxes, &w);
    dup.show();
    dup.name_edit()->setText("office");
    dup.password_edit()->setText("x");
    ASSERT_TRUE(answered(dup));
    EXPECT_EQ(dup.balloon_text(), ids::IDS_CREATE_E_DUP);

    // B's networks: one full, one that wants approval, one with a password.
    b->s->create_network("tiny", "t");
    b->s->create_network("club", "c");
    b->s->create_network("dens", "dens-pw-ok");
    ASSERT_TRUE(until([&] { return b->s->get_network("dens") != nullptr; }));
    ASSERT_TRUE(med.set_capacity("tiny", 1));
    net_set_bits(*b->s, "club", 0x08 | 0x40);
    ASSERT_TRUE(until([&] { return (b->s->get_network("club")->bits & 0x40) != 0; }));
    const struct {
        const char* name;
        const char* password;
        uint32_t text;
    } refusals[] = {{"nowhere", "", ids::IDS_JOIN_E_NOT_FOUND},
                    {"dens", "dens-pw-bad", ids::IDS_JOIN_AUTH_BAD_PASS},
                    {"dens", "", ids::IDS_JOIN_AUTH_NO_PASS},
                    {"tiny", "t", ids::IDS_JOIN_E_FULL}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        join_dialog j(api, w.cfg(), &a->boxes, &w);
        j.show();
        j.name_edit()->setText(r.name);
        j.password_edit()->setText(r.password);
        ASSERT_TRUE(answered(j));
        EXPECT_EQ(j.balloon_text(), r.text);
        EXPECT_TRUE(j.isVisible());
    }

    // Approval: asked, sent again, then the request waits for B.
    join_dialog ask(api, w.cfg(), &a->boxes, &w);
    ask.after_close = after;
    ask.show();
    ask.name_edit()->setText("club");
    ask.ok_button()->click();
    ASSERT_TRUE(until([&] { return ask.result() == QDialog::Accepted; }));
    EXPECT_EQ(ask.approval_request(), 1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later.back().text, ui_text(ids::IDS_JOIN_PENDING));
    EXPECT_TRUE(until([&] { return w.cfg().online_net.count("club") != 0; }));
    ASSERT_TRUE(until([&] { return b->s->get_network("club")->requests.count(a->cfg.id) != 0; }));

    // The right password: joined and online in the network.
    join_dialog den(api, w.cfg(), &a->boxes, &w);
    den.show();
    den.name_edit()->setText("dens");
    den.password_edit()->setText("dens-pw-ok");
    ASSERT_TRUE(answered(den));
    EXPECT_EQ(den.result(), QDialog::Accepted);
    ASSERT_TRUE(until([&] { return b->s->get_network("dens")->is_online_member(a->cfg.id); }));

    nickname_dialog nick(api, w.cfg(), &a->boxes, &w);
    nick.show();
    nick.nickname_edit()->setText("alder");
    ASSERT_TRUE(answered(nick));
    EXPECT_EQ(nick.result(), QDialog::Accepted);
    EXPECT_TRUE(until([&] { return w.cfg().nickname == "alder"; }));

    master_pass_dialog first(api, &a->boxes, &w);
    first.after_close = after;
    first.show();
    first.password_edit()->setText("m-pass-1");
    first.confirm_edit()->setText("m-pass-1");
    ASSERT_TRUE(answered(first));
    EXPECT_EQ(first.result(), QDialog::Accepted);
    // The existing password is wrong: the refusal is this dialog's own answer.
    master_pass_dialog wrong(api, &a->boxes, &w);
    wrong.show();
    wrong.existing_edit()->setEnabled(true); // the flag of the new password may lag behind
    wrong.existing_edit()->setText("not-it");
    wrong.password_edit()->setText("m-pass-2");
    wrong.confirm_edit()->setText("m-pass-2");
    ASSERT_TRUE(answered(wrong));
    const uint32_t balloon = wrong.balloon_text();
    EXPECT_EQ(balloon, ids::IDS_PASS_E_WRONG);

    network_pass_dialog np(api, "office", &a->boxes, &w);
    np.after_close = after;
    np.show();
    np.password_edit()->setText("lab-pw-2");
    np.confirm_edit()->setText("lab-pw-2");
    ASSERT_TRUE(answered(np));
    EXPECT_EQ(np.result(), QDialog::Accepted);
    EXPECT_EQ(med.networks().at("office").password, "lab-pw-2");

    // No password of this run in the log or in any file of the configuration's folders.
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::recursive_directory_iterator(a->root.root()))
        if (f.is_regular_file())
            files.push_back(f.path().string());
    ASSERT_NE(std::find(files.begin(), files.end(), run_log), files.end());
    EXPECT_NE(read_file(run_log).find("office"), std::string::npos); // the log saw the run
    for (const std::string& f : files)
        for (const char* pw :
             {"lab-pw", "m-pass-1", "m-pass-2", "not-it", "dens-pw-ok", "dens-pw-bad"})
            EXPECT_EQ(read_file(f).find(pw), std::string::npos) << pw << " in " << f;
}

// Administrators and bans set in one client's Network Details reach the server and the other
// client.
TEST_P(window_modes, network_details_changes_reach_the_other_member) {
    main_window& w = *a->w();
    session_api& api = w.api();
    a->cfg.online_nets = {"lab"};
    b->cfg.online_nets = {"lab"};
    api.create_network("lab", "pw");
    ASSERT_TRUE(until([&] { return api.get_network("lab") != nullptr; }));
    b->s->join_network("lab", "pw", 0);
    ASSERT_TRUE(until([&] {
        const network* n = api.get_network("lab");
        return n && n->members.count(b->cfg.id) && api.get_peer(b->cfg.id) != nullptr;
    }));

    // B becomes an administrator, the welcome text changes.
    {
        network_details d(api, w.cfg(), "lab", a->cfg.id, &a->boxes, &w);
        d.show();
        d.toggle_admin(b->cfg.id);
        d.welcome_edit()->setPlainText("welcome to the lab");
        d.apply();
    }
    ASSERT_TRUE(until([&] {
        const network* n = b->s->get_network("lab");
        return n && n->admins.count(b->cfg.id) && n->welcome == "welcome to the lab";
    }));

    // Evicted and banned (the tree's command), B cannot come back until the dialog unbans it.
    net_evict_members(api, "lab", {b->cfg.id}, true);
    ASSERT_TRUE(until([&] {
        const network* n = api.get_network("lab");
        return n && n->banned.count(b->cfg.id) && b->s->get_network("lab") == nullptr;
    }));
    {
        network_details d(api, w.cfg(), "lab", a->cfg.id, &a->boxes, &w);
        d.show();
        ASSERT_EQ(d.ban_list()->topLevelItemCount(), 1);
        d.ban_list()->topLevelItem(0)->setSelected(true);
        d.unban_selected();
        d.apply();
    }
    ASSERT_TRUE(until([&] { return med.networks().at("lab").banned.empty(); }));
    b->s->join_network("lab", "pw", 0);
    ASSERT_TRUE(until([&] { return b->s->get_network("lab") != nullptr; }));
}

// The window's requests open the dialogs (the program's window factory connects them).
TEST_P(window_modes, the_windows_requests_open_their_dialogs) {
    main_window& w = *a->w();
    w.api().create_network("office", "pw");
    ASSERT_TRUE(until([&] { return w.api().get_network("office") != nullptr; }));
    // Which dialog was modal while the request ran; it is closed at once.
    auto opened = [](const std::function<void()>& request) {
        QString kind;
        QTimer::singleShot(0, [&kind] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                kind = d->metaObject()->className();
                d->reject();
            }
        });
        request();
        return kind;
    };
    EXPECT_EQ(opened([&] { emit w.create_network_requested(); }), "tv::create_dialog");
    EXPECT_EQ(opened([&] { emit w.join_network_requested(); }), "tv::join_dialog");
    EXPECT_EQ(opened([&] { emit w.network_details_requested("office"); }), "tv::network_details");
}

// Someone asks the server to manage this account: the tray holds the notice, its box asks Grant
// or Reject, and the answer reaches the server naming the user who asked.
TEST_P(window_modes, management_request_is_asked_and_the_answer_reaches_the_server) {
    main_window& w = *a->w();
    auto queued = [&] {
        const auto& q = w.tray().queue().items();
        return std::find(q.begin(), q.end(), notice{notice_system, system_management, {}}) !=
               q.end();
    };
    struct row {
        const char* user;
        int reply;
        uint8_t sent;
    };
    const row rows[] = {{"boss", id_yes, 1}, {"<b>eve</b>", id_no, 0}};
    size_t answers = 0;
    for (const row& r : rows) {
        const bytes user = r.user, email = user + "@example.org";
        a->boxes.asked.clear();
        a->boxes.yes_no = r.reply;
        med.ask_to_manage(a->cfg.id, user, email);
        ASSERT_TRUE(until(queued)) << r.user;
        w.tray().show_system_messages();
        ++answers;
        ASSERT_TRUE(until([&] { return med.manage_answers().size() == answers; })) << r.user;
        EXPECT_EQ(med.manage_answers().back(), (med::manage_answer{a->cfg.id, user, r.sent}));
        ASSERT_EQ(a->boxes.asked.size(), 1u);
        const message_request& box = a->boxes.asked[0];
        EXPECT_EQ(box.text, QString::fromStdString(user + " (" + email +
                                                   ") asks to manage this computer's Tervane.\n"
                                                   "Allow it ?"));
        EXPECT_EQ(box.flags, uint32_t(mb_yes_no | mb_icon_warning | mb_default_button2));
        EXPECT_EQ(box.button1, "Grant");
        EXPECT_EQ(box.button2, "Reject");
        EXPECT_FALSE(queued());
    }
}

INSTANTIATE_TEST_SUITE_P(both, window_modes, ::testing::Values(mode::application, mode::service),
                         [](const auto& p) {
                             return p.param == mode::application ? "application" : "service";
                         });

} // namespace
} // namespace tv::test
