// The main window on the engine of this process, logged into the test mediation server: the tree
// follows networks made, joined and asked for by another client, and F5 asks the server to pair
// the two again.
#include "engine/network_tlv.h"
#include "engine/session.h"
#include "tests/engine/client_keys.h"
#include "tests/mediator/mediator.h"
#include "tests/support/engine_fakes.h"
#include "tests/support/run_loop.h"
#include "tests/ui/fake_engine.h"
#include "ui/main_rules.h"
#include "ui/main_window.h"
#include "tests/ui/tree_lines.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <gtest/gtest.h>

#include <memory>

namespace tv::test {
namespace {

// Drives two real sessions against a mediation server that runs on its own thread inside the test
// process. Client a carries a hidden main_window and client b has none, so what b does can reach
// a's tree only through the server. The fixture starts the server, logs both clients in and takes
// them down before the server stops. Each step is followed by a wait that pumps the engine's loop
// and Qt's events until the expected tree or state appears. The prompter answers at once, so no
// box can block a run.
struct no_prompts final : window_prompter {
    void inform(const QString&) override {}
    bool ask(const QString&) override { return true; }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
};

struct client {
    client_keys ck;
    fake_settings cfg;
    std::unique_ptr<session> s;
    std::unique_ptr<tap> adapter;
    // The window's side: the settings it reads, and the window itself (hidden: no desktop needed).
    fake_config ui_cfg;
    no_prompts prompts;
    std::unique_ptr<main_window> w;

    // The settings are filled in before the session is made on them, and the tap and the window
    // are in place before the session starts.
    client(const bytes& server_record, uint16_t port, bool window) : ck(server_record) {
        cfg.host = "127.0.0.1";
        cfg.port = port;
        s = std::make_unique<session>(cfg, *ck.keys);
        adapter.reset(new_null_tap(s.get()));
        s->set_tap(adapter.get());
        if (window) {
            ui_cfg.window_state[0] = 2;
            w = std::make_unique<main_window>(*s, ui_cfg, ui_cfg, &prompts);
            w->start();
        }
        s->start(0);
    }
    // The session goes offline while its window still exists. The window goes next, as it holds a
    // reference to the session, and the callback is cleared before the remaining members are
    // destroyed.
    ~client() {
        s->go_offline();
        w.reset();
        s->set_ses_cb(nullptr);
    }
    uint32_t id() const { return cfg.id; }
};

class window_mediator_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        ASSERT_TRUE(med.start());
        med.start_thread();
        a = login(true);
        b = login(false);
        ASSERT_TRUE(a && b);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        med.stop();
    }
    std::unique_ptr<client> login(bool window) {
        auto c = std::make_unique<client>(med.key_file_record(), med.tcp_endpoint().port, window);
        // Going online only begins the login; the wait below carries it through. A null result
        // makes SetUp fail, and TearDown copes with it because resetting an empty pointer does
        // nothing.
        c->s->go_online();
        if (!until([&] { return c->s->state == st_online; }))
            return nullptr;
        // The window reads settings of its own, apart from the engine's, so the id is copied over
        // once the login is done.
        c->ui_cfg.identity = c->id();
        return c;
    }
    // Runs the engine's loop and the window's events together.
    bool until(const std::function<bool()>& pred) {
        return run_until([&] {
            QCoreApplication::processEvents();
            return pred();
        });
    }
    // Without a table of names, tree_lines shows a member by its id in decimal: id 17 would give "
    // member 17".
    std::string id_of(const client& c) { return std::to_string(c.id()); }

    med::mediator med;
    std::unique_ptr<client> a, b;
};

TEST_F(window_mediator_fx, tree_follows_networks_members_and_requests) {
    EXPECT_EQ(a->w->status_label()->text(), QString::fromStdString(a->ui_cfg.nickname));
    a->cfg.online_nets = {"lab", "club"};
    b->cfg.online_nets = {"lab"};
    a->s->create_network("lab", "secret");
    ASSERT_TRUE(until([&] { return a->w->model().network_index("lab").isValid(); }));
    b->s->join_network("lab", "secret", 0);
    const std::vector<std::string> joined = {"lab", "  member " + id_of(*b)};
    // The whole list is compared, so a stray or doubled row fails as surely as a missing one;
    // trees seen on the way are simply waited out.
    ASSERT_TRUE(until([&] { return tree_lines(*a->w) == joined; })) << tree_lines(*a->w).size();

    // A request to a network that needs approval is listed last, as waiting.
    a->s->create_network("club", "pw");
    ASSERT_TRUE(until([&] { return a->s->get_network("club") != nullptr; }));
    b->s->join_network("club", "", 1);
    const std::vector<std::string> asked = {"lab", "  member " + id_of(*b), "club",
                                            "  pending " + id_of(*b)};
    ASSERT_TRUE(until([&] { return tree_lines(*a->w) == asked; }));

    net_answer_requests(*a->s, "club", request_approve, {b->id()});
    const std::vector<std::string> approved = {"lab", "  member " + id_of(*b), "club",
                                               "  member " + id_of(*b)};
    ASSERT_TRUE(until([&] { return tree_lines(*a->w) == approved; }));

    // B leaves the lab: its row there goes, the network stays.
    b->s->send_netop("lab", 3);
    const std::vector<std::string> left = {"lab", "club", "  member " + id_of(*b)};
    ASSERT_TRUE(until([&] { return tree_lines(*a->w) == left; }));
}

TEST_F(window_mediator_fx, f5_on_a_member_asks_the_server_to_pair_again) {
    a->cfg.online_nets = {"lab"};
    b->cfg.online_nets = {"lab"};
    a->s->create_network("lab", "secret");
    ASSERT_TRUE(until([&] { return a->w->model().network_index("lab").isValid(); }));
    b->s->join_network("lab", "secret", 0);
    // One row in the tree is not enough: the peer must also have got to ps_reachable or further,
    // so that the key asks for a new pairing of two clients already paired.
    ASSERT_TRUE(until([&] {
        const QModelIndex net = a->w->model().network_index("lab");
        peer* p = a->s->get_peer(b->id());
        return a->w->model().rowCount(net) == 1 && p && p->state >= ps_reachable;
    }));
    QTreeView* t = a->w->tree();
    t->setCurrentIndex(a->w->model().index(0, 0, a->w->model().network_index("lab")));
    QKeyEvent f5(QEvent::KeyPress, Qt::Key_F5, Qt::NoModifier);
    QCoreApplication::sendEvent(t, &f5);
    // Looks in the server's own record of events, which proves that the request arrived there and
    // came from a, not just that the key was handled.
    auto reset_seen = [&] {
        for (const med::net_event& e : med.net_events())
            if (e.from == a->id() && e.type == msg::reset_peer)
                return true;
        return false;
    };
    ASSERT_TRUE(until(reset_seen));
}

} // namespace
} // namespace tv::test
