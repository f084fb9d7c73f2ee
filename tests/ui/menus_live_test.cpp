// The tree's commands against real services: tests/e2e/menus_e2e.sh starts the test mediation
// server and two clients as services ("tervane -service") in a network namespace, and runs this
// test with the services' link sockets in TV_MENU_LINKS ("a=PATH,b=PATH"). Each service gets its
// user interface here (the link client and the main window); every command of the network, member
// and request menus runs once through A's window, as the menus run it, and its effect is read
// from what the services report. Skipped without TV_MENU_LINKS.
#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/fdl.h"
#include "shell/rpc_client.h"
#include "tests/ui/link_client.h"
#include "tests/ui/scripted_prompter.h"
#include "ui/main_window.h"
#include "ui/text_ids.h"
#include "ui/window_commands.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace tv {
namespace {

using test::scripted_prompter;

struct side {
    std::unique_ptr<rpc_client> link;
    scripted_prompter prompts;
    std::unique_ptr<main_window> w;
    uint32_t id() const { return link->identity; }
};

class menus_live : public ::testing::Test {
protected:
    void SetUp() override {
        const char* links = std::getenv("TV_MENU_LINKS");
        if (!links || !*links)
            GTEST_SKIP() << "runs from tests/e2e/menus_e2e.sh (TV_MENU_LINKS)";
        fdl_init();
        std::stringstream in(links);
        for (std::string item; std::getline(in, item, ',');) {
            const size_t eq = item.find('=');
            ASSERT_NE(eq, std::string::npos);
            auto s = std::make_unique<side>();
            const std::string path = item.substr(eq + 1);
            s->link = test::open_link_client(path);
            ASSERT_TRUE(s->link) << path;
            s->link->window_state[0] = 2; // the window stays hidden
            s->link->confirm_evict = true;
            s->link->presence = true;
            s->w = std::make_unique<main_window>(*s->link, *s->link, *s->link, &s->prompts);
            s->w->start();
            sides[item.substr(0, eq)] = std::move(s);
        }
        ASSERT_EQ(sides.size(), 2u);
        a = sides["a"].get(), b = sides["b"].get();
        ASSERT_TRUE(until([&] {
            return a->link->get_peer(b->id()) != nullptr && b->link->get_peer(a->id()) != nullptr;
        }));
    }
    void TearDown() override {
        for (auto& [n, s] : sides)
            s->w.reset();
        sides.clear();
    }
    // Runs the links and the windows until pred holds; false after 30 s (a guard against a hang).
    bool until(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();
            if (pred())
                return true;
            fdl_wait(10, 0);
        }
        return pred();
    }
    const network* net_of(side* s, const bytes& name) { return s->link->get_network(name); }

    std::map<std::string, std::unique_ptr<side>> sides;
    side *a = nullptr, *b = nullptr;
};

TEST_F(menus_live, every_tree_command_reaches_the_service_and_the_server) {
    window_commands& cmd = a->w->commands();
    session_api& aa = *a->link;
    session_api& ba = *b->link;
    const uint32_t bid = b->id();

    // A's own network, which B joins.
    aa.create_network("lab", "secret");
    ASSERT_TRUE(until([&] { return net_of(a, "lab") && net_of(a, "lab")->online; }));
    ba.join_network("lab", "secret", 0);
    ASSERT_TRUE(until([&] { return net_of(a, "lab")->members.count(bid) != 0; }));
    // The network's tip once B is online in it: B is the one other member.
    QString tip;
    EXPECT_TRUE(until([&] {
        tip = a->w->model().network_index("lab").data(Qt::ToolTipRole).toString();
        return tip.contains("Status: 1 member, 1 online");
    })) << tip.toStdString();
    EXPECT_TRUE(tip.contains("Owner: You")) << tip.toStdString();

    // Go offline and online in it.
    cmd.network_command(ids::ID_OFFLINE, "lab");
    ASSERT_TRUE(until([&] { return !net_of(a, "lab")->online; }));
    ASSERT_TRUE(until([&] { return !net_of(b, "lab")->online_members.count(a->id()); }));
    cmd.network_command(ids::ID_ONLINE, "lab");
    ASSERT_TRUE(until([&] { return net_of(a, "lab")->online != 0; }));

    // Block and unblock B: the service's engine keeps the flag.
    cmd.peer_command(ids::ID_NODE_BLOCK, "lab", bid);
    ASSERT_TRUE(until([&] { return a->link->get_peer(bid)->blocked == 1; }));
    cmd.peer_command(ids::ID_NODE_BLOCK, "lab", bid);
    ASSERT_TRUE(until([&] { return a->link->get_peer(bid)->blocked == 0; }));

    // Labels: the nickname label asks the server for B's nickname.
    cmd.peer_command(ids::ID_NICKNAME, "lab", bid);
    EXPECT_EQ(a->link->peer_infos[bid].label_type, 2);
    a->prompts.label = "B's box";
    cmd.peer_command(ids::ID_CUSTOM, "lab", bid);
    EXPECT_EQ(a->link->peer_infos[bid].label_type, 3);
    ASSERT_TRUE(until([&] {
        const QModelIndex lab = a->w->model().network_index("lab");
        return lab.isValid() && a->w->model().rowCount(lab) > 0 &&
               a->w->model().index(0, 0, lab).data().toString() == "B's box";
    }));

    // Evict B (asked first, answered Yes).
    a->prompts.shown.clear();
    cmd.peer_command(ids::ID_NODE_EVICT, "lab", bid);
    ASSERT_TRUE(until([&] { return net_of(b, "lab") == nullptr; }));
    ASSERT_EQ(a->prompts.shown.size(), 1u);
    EXPECT_EQ(a->prompts.shown[0].rfind("ask ", 0), 0u);

    // Requests: B asks to join, is rejected, asks again, is approved; asks a third time after
    // being evicted with a ban: rejected and banned in one command.
    aa.create_network("club", "pw");
    ASSERT_TRUE(until([&] { return net_of(a, "club") != nullptr; }));
    auto asks = [&] {
        ba.join_network("club", "", 1);
        return until([&] { return net_of(a, "club")->requests.count(bid) != 0; });
    };
    ASSERT_TRUE(asks());
    cmd.request_command(ids::ID_REJECT, "club", bid | pending_bit);
    ASSERT_TRUE(until([&] { return net_of(a, "club")->requests.empty(); }));
    ASSERT_TRUE(asks());
    cmd.request_command(ids::ID_APPROVE, "club", bid | pending_bit);
    ASSERT_TRUE(until([&] { return net_of(b, "club") != nullptr; }));
    cmd.peer_command(ids::ID_NODE_BAN, "club", bid);
    ASSERT_TRUE(until([&] { return net_of(a, "club")->banned.count(bid) != 0; }));
    ASSERT_TRUE(until([&] { return net_of(b, "club") == nullptr; }));

    // B's network: A may not delete it; the server's refusal is shown. Leaving works.
    ba.create_network("bnet", "pw2");
    ASSERT_TRUE(until([&] { return net_of(b, "bnet") != nullptr; }));
    aa.join_network("bnet", "pw2", 0);
    // The service takes the network online by itself after the join (it is in OnlineNet); the
    // server's answer to that must be in before the next command waits for its own.
    ASSERT_TRUE(until([&] { return net_of(a, "bnet") != nullptr && net_of(a, "bnet")->online; }));
    a->prompts.shown.clear();
    cmd.network_command(ids::ID_DESTROY, "bnet");
    ASSERT_TRUE(until([&] { return a->prompts.shown.size() == 2; }))
        << testing::PrintToString(a->prompts.shown);
    EXPECT_EQ(a->prompts.shown[1].rfind("inform The server refused the request (code ", 0), 0u)
        << a->prompts.shown[1];
    EXPECT_NE(net_of(b, "bnet"), nullptr);
    cmd.network_command(ids::ID_LEAVE, "bnet");
    ASSERT_TRUE(until([&] { return net_of(a, "bnet") == nullptr; }));
    ASSERT_TRUE(until([&] { return !net_of(b, "bnet")->members.count(a->id()); }));
    // Deleting its own network works.
    cmd.network_command(ids::ID_DESTROY, "lab");
    ASSERT_TRUE(until([&] { return net_of(a, "lab") == nullptr; }));
    EXPECT_EQ(a->prompts.shown.size(), 3u); // the question only: no refusal
}

// Power off and on in A's window: B's presence line comes back with the new login.
TEST_F(menus_live, presence_lines_come_back_after_power_off_and_on) {
    a->link->status = "";
    b->link->status = "at lunch";
    b->link->set_status_text();
    auto line_of_b = [&] {
        const QModelIndex net = a->w->model().network_index("e2e");
        for (int r = 0; net.isValid() && r < a->w->model().rowCount(net); ++r) {
            const QModelIndex m = a->w->model().index(r, 0, net);
            if (SessionModel::peer_id_of(m) == b->id() && a->w->model().rowCount(m) == 1)
                return a->w->model().index(0, 0, m).data().toString();
        }
        return QString();
    };
    ASSERT_TRUE(until([&] { return line_of_b() == "at lunch"; })) << line_of_b().toStdString();
    a->w->power();
    ASSERT_TRUE(until([&] { return a->link->state == 1; }));
    a->w->power();
    ASSERT_TRUE(until([&] { return a->link->state == 14; }));
    ASSERT_TRUE(until([&] { return line_of_b() == "at lunch"; })) << line_of_b().toStdString();
}

} // namespace
} // namespace tv
