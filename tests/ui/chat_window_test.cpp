// The chat windows against the scripted engine: text from peers stays plain text and only web
// addresses open, the typing throttle, Enter and its refusals, the sending path by the peer's
// state and capabilities, unseen lines, announcements, and the log with its error line.
#include "tests/support/child_process.h"
#include "ui/balloon_tip.h"
#include "ui/chat_hub.h"
#include "ui/chat_log.h"
#include "ui/chat_window.h"
#include "tests/ui/fake_engine.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tv {
namespace {

// The history's lines as text.
std::vector<QString> lines_of(const ChatWindow& w) {
    std::vector<QString> out;
    for (QTextBlock b = w.history()->document()->begin(); b.isValid(); b = b.next())
        out.push_back(b.text());
    return out;
}

// The text after the stamp ("[hh:mm:ss] \t").
QString body(const QString& line) { return line.mid(12); }

// The link targets of the history, in order.
std::vector<QString> links_of(const ChatWindow& w) {
    std::vector<QString> out;
    for (QTextBlock b = w.history()->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                out.push_back(it.fragment().charFormat().anchorHref());
    return out;
}

TEST(chat_window, text_from_a_peer_is_plain_text_and_only_web_addresses_link) {
    std::vector<QUrl> opened;
    ChatWindow::hooks h;
    h.open_url = [&](const QUrl& u) {
        opened.push_back(u);
        return true;
    };
    ChatWindow w(ChatWindow::mode::peer, "<b>bob</b>", h, nullptr);
    const QString markup = "<b>bold?</b> <img src=x onerror=y> &amp; <a href=\"file:///etc\">x</a>";
    w.add_line(markup, chat_kind::peer, 0);
    w.add_line("see https://example.org/a?b=1. or file:///etc/passwd, javascript:alert(1) "
               "http:///nohost and HTTP://Example.com/x)",
               chat_kind::peer, 0);
    const auto l = lines_of(w);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(body(l[0]), "<b>bob</b>: " + markup); // shown as typed, after the speaker
    EXPECT_EQ(w.windowTitle(), "<b>bob</b>");
    for (QTextBlock b = w.history()->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            EXPECT_NE(it.fragment().charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(links_of(w), (std::vector<QString>{"https://example.org/a?b=1",
                                                 "http://example.com/x"}));
    // A click on a link opens it; a link that is no web address never reaches the opener.
    emit w.history()->anchorClicked(QUrl("https://example.org/a?b=1"));
    emit w.history()->anchorClicked(QUrl("file:///etc/passwd"));
    emit w.history()->anchorClicked(QUrl("smb://host/share"));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), "https://example.org/a?b=1");
}

// Whose line it is reads in words, not only in its colour: the speaker's name before each line of
// a peer's window, the own name over one's own lines in a network's.
TEST(chat_window, every_line_names_its_speaker) {
    ChatWindow::hooks h;
    h.own_name = [] { return QStringLiteral("river"); };
    ChatWindow peer(ChatWindow::mode::peer, "10.0.0.2 - bob", h, nullptr);
    peer.add_line("hi", chat_kind::own, 0);
    peer.add_line("hello", chat_kind::peer, 0);
    peer.add_line("bob is offline", chat_kind::note, 0);
    auto l = lines_of(peer);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(body(l[0]), "river: hi");
    EXPECT_EQ(body(l[1]), "10.0.0.2 - bob: hello");
    EXPECT_EQ(body(l[2]), "bob is offline");

    ChatWindow net(ChatWindow::mode::network, "lab", h, nullptr);
    net.add_line("mine", chat_kind::own, 0);
    net.add_line("theirs", chat_kind::peer, 0, "[bob]");
    l = lines_of(net);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(body(l[0]), "[river]");
    EXPECT_EQ(l[1], "mine");
    EXPECT_EQ(body(l[2]), "[bob]");
}

TEST(chat_window, colours_keep_a_contrast_of_4_5_on_white) {
    for (uint32_t c : {0xC0AC90u, 0xF03B09u, 0x90C090u, 0x0BC009u, 0xACACACu, 0x909090u,
                       0x378793u, 0x0B096Fu}) {
        const QColor q = readable_on_white(c);
        EXPECT_GE(contrast_ratio(q, Qt::white), 4.5) << std::hex << c;
        // The hue stays (darkened only).
        const QColor orig(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
        if (orig.hsvSaturation() > 0) {
            EXPECT_NEAR(q.hsvHue(), orig.hsvHue(), 3) << std::hex << c;
        }
    }
}

TEST(chat_window, typing_notices_go_at_most_one_per_throttle) {
    int notices = 0;
    bool peer_can = true;
    ChatWindow::hooks h;
    h.typing = [&] {
        if (peer_can)
            ++notices;
        return peer_can;
    };
    h.send = [](const QString&) { return 0u; };
    ChatWindow w(ChatWindow::mode::peer, "bob", h, nullptr);
    QTest::keyClicks(w.input(), "hello there");
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(w.typing_sent());
    w.allow_typing_notice(); // two seconds later
    QTest::keyClicks(w.input(), "!!");
    EXPECT_EQ(notices, 2);
    // Sending ends the throttle; an empty box sends nothing; a peer that cannot take one starts
    // no throttle.
    QTest::keyClick(w.input(), Qt::Key_Return);
    EXPECT_FALSE(w.typing_sent());
    EXPECT_EQ(notices, 2);
    peer_can = false;
    QTest::keyClicks(w.input(), "x");
    EXPECT_FALSE(w.typing_sent());
    // The peer's notice shows until its line comes.
    w.set_typing(true);
    EXPECT_EQ(w.typing_label()->text(), "typing ..");
    w.add_line("hi", chat_kind::peer, 0);
    EXPECT_EQ(w.typing_label()->text(), "");
}

TEST(chat_window, enter_sends_and_a_refusal_keeps_the_text) {
    std::vector<QString> sent;
    uint32_t refuse = 0;
    ChatWindow::hooks h;
    h.send = [&](const QString& t) {
        sent.push_back(t);
        return refuse;
    };
    ChatWindow w(ChatWindow::mode::peer, "bob", h, nullptr);
    w.show();
    w.input()->insertPlainText(QString::fromUtf8("gr\xc3\xbc\xc3\x9f"));
    QTest::keyClick(w.input(), Qt::Key_Return);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], QString::fromUtf8("gr\xc3\xbc\xc3\x9f"));
    EXPECT_EQ(w.input()->toPlainText(), "");
    ASSERT_EQ(lines_of(w).size(), 1u);
    EXPECT_EQ(body(lines_of(w)[0]), QString::fromUtf8("You: gr\xc3\xbc\xc3\x9f"));
    QTest::keyClick(w.input(), Qt::Key_Return); // empty: nothing
    EXPECT_EQ(sent.size(), 1u);
    refuse = 177;
    QTest::keyClicks(w.input(), "later");
    QTest::keyClick(w.input(), Qt::Key_Return);
    EXPECT_EQ(w.input()->toPlainText(), "later");
    EXPECT_EQ(lines_of(w).size(), 1u);
    // Escape hides; closing only hides.
    QTest::keyClick(w.input(), Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
}

TEST(chat_window, a_network_line_has_its_header_and_indented_text) {
    ChatWindow w(ChatWindow::mode::network, "lab", {}, nullptr);
    w.add_line("hello", chat_kind::peer, 0, "[bob]");
    w.add_line("from nobody", chat_kind::peer, 0, "");
    w.add_line("bob is online", chat_kind::note, 0);
    w.add_line("maintenance tonight", chat_kind::network, 0);
    w.add_line("mine", chat_kind::own, 0);
    const auto l = lines_of(w);
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(body(l[0]), "[bob]");
    EXPECT_EQ(l[1], "hello");
    EXPECT_EQ(body(l[2]), "");
    EXPECT_EQ(body(l[4]), "bob is online"); // a note: one line
    EXPECT_EQ(body(l[5]), "Network message");
    EXPECT_EQ(l[6], "maintenance tonight");
    EXPECT_EQ(body(l[7]), "[You]"); // no own name given
    EXPECT_EQ(l[8], "mine");
    QTextBlock b = w.history()->document()->begin();
    EXPECT_EQ(b.blockFormat().leftMargin(), 0);
    EXPECT_GT(b.next().blockFormat().leftMargin(), 15);
}


// A peer that talks without end: the history stays within both bounds, keeps the latest lines in
// order without a gap, and starts with a whole line (never the indented text under a header).
TEST(chat_window, a_long_talk_keeps_the_latest_whole_lines_within_the_bounds) {
    const struct {
        ChatWindow::mode mode;
        int length; // characters per line
        int lines;
    } cases[] = {{ChatWindow::mode::peer, 8, 3 * chat_history_max_blocks},
                 {ChatWindow::mode::network, 8, 2 * chat_history_max_blocks},
                 {ChatWindow::mode::peer, 4000, 3 * chat_history_max_chars / 4000},
                 {ChatWindow::mode::network, 4000, 3 * chat_history_max_chars / 4000}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << int(t.mode) << " " << t.length);
        ChatWindow w(t.mode, "lab", {}, nullptr);
        for (int i = 0; i < t.lines; ++i) {
            QString text = QString::number(i) + ' ';
            text += QString(t.length - text.size(), QChar('x'));
            w.add_line(text, chat_kind::peer, 0, t.mode == ChatWindow::mode::network ? "[bob]" : "");
            const QTextDocument* doc = w.history()->document();
            ASSERT_LE(doc->blockCount(), chat_history_max_blocks) << "after line " << i;
            ASSERT_LE(doc->characterCount(), chat_history_max_chars) << "after line " << i;
        }
        const bool network = t.mode == ChatWindow::mode::network;
        const auto l = lines_of(w);
        ASSERT_GT(l.size(), 10u);
        EXPECT_EQ(w.history()->document()->begin().blockFormat().leftMargin(), 0);
        // The texts from the top: consecutive numbers up to the last line sent.
        std::vector<int> numbers;
        for (std::size_t k = network ? 1 : 0; k < l.size(); k += network ? 2 : 1)
            numbers.push_back((network ? l[k] : body(l[k]).section(": ", 1)).section(' ', 0, 0).toInt());
        EXPECT_EQ(numbers.back(), t.lines - 1);
        for (std::size_t k = 1; k < numbers.size(); ++k)
            ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "a gap at " << k;
    }
}
TEST(chat_window, the_log_is_loaded_once_until_cleared_and_a_write_error_shows_once) {
    test::temp_dir dir;
    bool log_on = true;
    ChatWindow::hooks h;
    h.log_chats = [&] { return log_on; };
    auto log = std::make_unique<chat_log>(dir.file("Chat Logs"), "10.0.0.2.txt");
    ChatWindow w(ChatWindow::mode::peer, "bob", h, std::move(log));
    w.add_line("one", chat_kind::peer, 0);
    w.add_line("two", chat_kind::own, 0);
    log_on = false;
    w.add_line("not logged", chat_kind::peer, 0);
    EXPECT_TRUE(w.load_log());
    EXPECT_FALSE(w.load_log());
    auto l = lines_of(w);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(l[0].endsWith("] one"));
    EXPECT_TRUE(l[1].endsWith("] two"));
    EXPECT_EQ(l[2], "----");
    w.clear_history();
    EXPECT_TRUE(w.load_log());

    // The log cannot be written: one note in the window, the lines still shown.
    w.clear_history();
    log_on = true;
    std::filesystem::remove(dir.file("Chat Logs/10.0.0.2.txt"));
    std::filesystem::create_symlink("/dev/null", dir.file("Chat Logs/10.0.0.2.txt"));
    w.add_line("three", chat_kind::peer, 0);
    w.add_line("four", chat_kind::peer, 0);
    l = lines_of(w);
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(body(l[0]), "bob: three");
    EXPECT_TRUE(body(l[1]).startsWith("The chat log cannot be written")) << l[1].toStdString();
    EXPECT_EQ(body(l[2]), "bob: four");
}

// A long log loads as its newest lines, within the history's bounds and without a gap.
TEST(chat_window, a_long_log_loads_its_latest_lines_within_the_bounds) {
    const struct {
        int length; // characters per line
        int lines;
    } cases[] = {{8, 20 * chat_history_max_blocks}, {4000, 3 * chat_history_max_chars / 4000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        test::temp_dir dir;
        const std::string folder = dir.file("Chat Logs");
        {
            std::string text = "\xEF\xBB\xBF";
            for (int i = 0; i < c.lines; ++i) {
                std::string line = std::to_string(i) + ' ';
                line += std::string(size_t(c.length) - line.size(), 'x');
                text += "[01/02 10:00:00] " + line + "\r\n";
            }
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/10.0.0.2.txt", std::ios::binary) << text;
        }
        ChatWindow w(ChatWindow::mode::peer, "bob", {},
                     std::make_unique<chat_log>(folder, "10.0.0.2.txt"));
        ASSERT_TRUE(w.load_log());
        const QTextDocument* doc = w.history()->document();
        EXPECT_LE(doc->blockCount(), chat_history_max_blocks);
        EXPECT_LE(doc->characterCount(), chat_history_max_chars);
        const auto l = lines_of(w);
        ASSERT_GT(l.size(), 10u);
        EXPECT_EQ(l.back(), "----");
        // The log's lines from the top: consecutive numbers up to its last line.
        std::vector<int> numbers;
        for (std::size_t k = 0; k + 1 < l.size(); ++k)
            numbers.push_back(l[k].section(' ', 2, 2).toInt());
        EXPECT_EQ(numbers.back(), c.lines - 1);
        for (std::size_t k = 1; k < numbers.size(); ++k)
            ASSERT_EQ(numbers[k], numbers[k - 1] + 1) << "a gap at " << k;
    }
}

// The hub on the main window and the scripted engine.
struct hub_fixture : testing::Test {
    test::temp_dir dir;
    fake_config cfg;
    fake_engine eng{cfg};
    std::unique_ptr<main_window> w;
    std::vector<std::tuple<int, int, QString>> notices;
    int sounds = 0;
    static constexpr uint32_t bob = 0x0A000002, carol = 0x0A000003, dave = 0x0A000004;

    void SetUp() override {
        cfg.identity = 0x0A000001;
        cfg.window_state[0] = 2;
        eng.state = 14;
        eng.add_network("lab", 0x0A000001, true);
        eng.add_member("lab", bob, ps_direct, true, "bob").caps = cap_rdd | cap_rim;
        eng.add_member("lab", carol, ps_direct, true, "carol").caps = cap_rim;
        eng.add_member("lab", dave, ps_no_network, false, "dave");
        w = std::make_unique<main_window>(eng, cfg, cfg);
        w->chats().log_folder = dir.file("Chat Logs");
        w->chats().play_sound = [this] { ++sounds; };
        QObject::connect(w.get(), &main_window::notify, [this](int k, int s, const QString& p) {
            notices.emplace_back(k, s, p);
        });
        w->start();
        eng.messages.clear();
    }
    void TearDown() override { w.reset(); }
    void peer_says(uint32_t id, const bytes& payload) {
        msg_reader r(payload);
        w->on_message(eng.get_peer(id), r, 0);
    }
};

TEST_F(hub_fixture, the_path_follows_the_peers_state_and_capabilities) {
    ChatWindow* b = w->chats().open_peer_chat(bob, false);
    ChatWindow* c = w->chats().open_peer_chat(carol, false);
    ChatWindow* d = w->chats().open_peer_chat(dave, false);
    EXPECT_EQ(body(lines_of(*b)[0]).toStdString(), "10.0.0.2 - bob is online");
    EXPECT_EQ(body(lines_of(*d)[0]).toStdString(), "10.0.0.4 - dave is offline");
    for (ChatWindow* x : {b, c, d}) {
        x->input()->setPlainText(QString(1500, 'q')); // typed: the typing notice goes first
        x->send_input();
    }
    // Bob takes queued messages, Carol only reliable chat, Dave has no tunnel (no notice).
    const std::vector<std::pair<std::string, bytes>> want = {
        {"queue_peer_message", bytes("\x01\x01")},
        {"queue_peer_message", "\x01\x02" + bytes(1024, 'q')},
        {"queue_peer_message", "\x01\x02" + bytes(476, 'q')},
        {"enqueue_rim", bytes("\x01")},
        {"enqueue_rim", "\x02" + bytes(1500, 'q')},
        {"send_via_server", bytes("\x00\x01\x02", 3) + bytes(1500, 'q')},
    };
    ASSERT_EQ(eng.messages.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(eng.messages[i].call, want[i].first) << i;
        EXPECT_EQ(eng.messages[i].payload, want[i].second) << i;
    }
    // A peer the engine no longer knows: the balloon, nothing sent.
    eng.messages.clear();
    w->chats().open_peer_chat(0x0A000009, false);
    ChatWindow* gone = w->chats().peer_window(0x0A000009);
    gone->input()->setPlainText("anyone?");
    gone->send_input();
    EXPECT_TRUE(eng.messages.empty());
    EXPECT_TRUE(gone->balloon()->shown());
    EXPECT_EQ(gone->input()->toPlainText(), "anyone?");
}

TEST_F(hub_fixture, a_peer_line_while_hidden_marks_the_tree_or_pops_the_window_up) {
    cfg.im_blink = true;
    peer_says(bob, "\x01");
    ChatWindow* b = w->chats().peer_window(bob);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->typing_label()->text(), "typing ..");
    peer_says(bob, "\x02hi there");
    EXPECT_EQ(b->typing_label()->text(), "");
    EXPECT_TRUE(w->attention(bob));
    EXPECT_FALSE(b->isVisible());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(std::get<0>(notices[0]), 1);
    EXPECT_EQ(uint32_t(std::get<1>(notices[0])), bob);
    cfg.im_blink = false;
    peer_says(carol, "\x02hey");
    EXPECT_TRUE(w->chats().peer_window(carol)->isVisible());
    EXPECT_EQ(sounds, 1);
    // Chat disabled for the account: nothing.
    eng.flags = 0;
    peer_says(dave, "\x02ignored");
    EXPECT_EQ(w->chats().peer_window(dave), nullptr);
}

TEST_F(hub_fixture, network_lines_go_to_members_that_take_them_and_announce_changes) {
    ChatWindow* n = w->chats().open_network_chat("lab", false);
    w->chats().announce();
    // Who joined and came online before the window opened is no news.
    auto l = lines_of(*n);
    EXPECT_EQ(l, std::vector<QString>{""}); // an empty history is one empty block
    n->input()->setPlainText("hello all");
    n->send_input();
    ASSERT_EQ(eng.messages.size(), 1u); // bob only: carol takes no queued messages
    EXPECT_EQ(eng.messages[0].peer, bob);
    EXPECT_EQ(eng.messages[0].payload, bytes("\x02\x03lab\x02hello all"));
    // Bob goes offline: announced once.
    eng.set_peer_online("lab", bob, false);
    w->model().rebuild_marked();
    w->chats().announce();
    l = lines_of(*n);
    EXPECT_EQ(body(l.back()).toStdString(), "10.0.0.2 - bob is offline");
    const size_t count = l.size();
    w->chats().announce();
    EXPECT_EQ(lines_of(*n).size(), count);
    // Nobody takes the line: shown, with the balloon.
    eng.messages.clear();
    eng.get_peer(bob)->state = ps_no_network;
    n->input()->setPlainText("alone");
    n->send_input();
    QApplication::processEvents();
    EXPECT_TRUE(eng.messages.empty());
    EXPECT_EQ(lines_of(*n).back(), "alone");
    EXPECT_TRUE(n->balloon()->shown());
    // Logged out, then the network is not known: "you left" once.
    eng.state = 14;
    eng.remove_network("lab");
    w->chats().announce();
    w->chats().announce();
    l = lines_of(*n);
    EXPECT_EQ(body(l.back()).toStdString(), "You left the network");
    EXPECT_NE(body(l[l.size() - 2]).toStdString(), "You left the network");
}

// Power off and on: the engine forgets every peer and network and lists them again, tunnels
// rebuilt. Nothing changed for bob and carol, so their windows say nothing; dave came online while
// the user was away, and that is told once in each window.
TEST_F(hub_fixture, the_users_own_reconnect_is_no_news_of_the_peers) {
    ChatWindow* b = w->chats().open_peer_chat(bob, false);
    ChatWindow* d = w->chats().open_peer_chat(dave, false);
    ChatWindow* n = w->chats().open_network_chat("lab", false);
    w->chats().announce();
    const auto b0 = lines_of(*b), d0 = lines_of(*d), n0 = lines_of(*n);
    // The session goes out first, then the engine forgets what it knew.
    eng.set_state(1);
    eng.go_offline();
    eng.set_state(14); // logged in, nothing listed yet
    eng.list_network("lab", 0x0A000001,
                     {{bob, ps_reachable, true}, {carol, ps_direct, true}, {dave, ps_direct, true}});
    eng.set_peer_state(bob, ps_direct); // its tunnel is up again
    w->model().rebuild_marked();
    w->chats().announce();
    EXPECT_EQ(lines_of(*b), b0);
    // The lines after those there were; an empty history is one empty block.
    auto added = [](const std::vector<QString>& now, const std::vector<QString>& before) {
        const size_t from = before.size() == 1 && before[0].isEmpty() ? 0 : before.size();
        std::vector<std::string> out;
        for (size_t i = from; i < now.size(); ++i)
            out.push_back(body(now[i]).toStdString());
        return out;
    };
    EXPECT_EQ(added(lines_of(*d), d0), std::vector<std::string>{"10.0.0.4 - dave is online"});
    EXPECT_EQ(added(lines_of(*n), n0), std::vector<std::string>{"10.0.0.4 - dave is online"});
}

TEST_F(hub_fixture, a_member_line_comes_with_the_senders_label_from_an_online_member_only) {
    cfg.im_blink = true;
    bytes m("\x02\x03lab\x02hi lab");
    msg_reader r(m);
    w->on_peer_payload(eng.get_peer(bob), r, 0);
    ChatWindow* n = w->chats().network_window("lab");
    ASSERT_NE(n, nullptr);
    auto l = lines_of(*n);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(body(l[0]).toStdString(), "[10.0.0.2 - bob]");
    EXPECT_EQ(l[1], "hi lab");
    EXPECT_TRUE(w->network_attention("lab"));
    // Dave is not online in lab: his line is dropped.
    msg_reader r2(m);
    w->on_peer_payload(eng.get_peer(dave), r2, 0);
    EXPECT_EQ(lines_of(*n).size(), 2u);
}

TEST_F(hub_fixture, a_new_networks_welcome_text_goes_into_its_chat_unless_shown_before) {
    cfg.im_blink = true;
    const struct {
        const char* name;
        bytes welcome;
        uint8_t shown;
        bool in_chat;
    } rows[] = {
        {"lab2", "Welcome to <b>lab2</b>", 0, true},
        {"lab3", "Seen it", 1, false},
        {"lab4", "", 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        network& n = eng.add_network(row.name, bob, true);
        n.welcome = row.welcome;
        n.welcome_flag = row.shown;
        w->on_network_added(&n);
        ChatWindow* c = w->chats().network_window(row.name);
        if (!row.in_chat) {
            EXPECT_EQ(c, nullptr);
            continue;
        }
        ASSERT_NE(c, nullptr);
        const auto l = lines_of(*c);
        ASSERT_GE(l.size(), 2u);
        EXPECT_EQ(body(l[0]).toStdString(), "Network message");
        EXPECT_EQ(l[1].toStdString(), row.welcome);
        // Unseen: the network's item blinks, the window stays hidden.
        EXPECT_FALSE(c->isVisible());
        EXPECT_TRUE(w->network_attention(row.name));
    }
}

TEST_F(hub_fixture, a_peer_window_opens_where_it_was_last_closed_within_the_screen) {
    ChatWindow* b = w->chats().open_peer_chat(bob, true);
    b->move(40, 50);
    b->resize(420, 360);
    QApplication::processEvents();
    b->close();
    EXPECT_FALSE(b->isVisible());
    const uint32_t* v = cfg.peer_infos[bob].values;
    EXPECT_EQ(std::vector<uint32_t>(v, v + 4), (std::vector<uint32_t>{40, 50, 420, 360}));
    // A window of its own per peer: Carol's opening changes nothing of Bob's.
    w->chats().open_peer_chat(carol, false);
    EXPECT_EQ(std::vector<uint32_t>(v, v + 4), (std::vector<uint32_t>{40, 50, 420, 360}));

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const struct {
        const char* what;
        QRect stored;
        QRect opens; // empty: within the screen, size kept where it fits
    } rows[] = {
        {"where it was", QRect(40, 50, 420, 360), QRect(40, 50, 420, 360)},
        {"beyond the right and bottom", QRect(screen.right() + 500, screen.bottom() + 400, 400, 300),
         QRect(screen.right() + 1 - 400, screen.bottom() + 1 - 300, 400, 300)},
        {"above and left of the screen", QRect(-900, -700, 400, 300),
         QRect(screen.left(), screen.top(), 400, 300)},
        {"larger than the screen", QRect(10, 10, screen.width() + 700, screen.height() + 500),
         screen},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        uint32_t* s = cfg.peer_infos[bob].values;
        s[0] = uint32_t(row.stored.x()), s[1] = uint32_t(row.stored.y());
        s[2] = uint32_t(row.stored.width()), s[3] = uint32_t(row.stored.height());
        // The next start of the user interface makes the window anew.
        w.reset();
        w = std::make_unique<main_window>(eng, cfg, cfg);
        w->start();
        ChatWindow* again = w->chats().open_peer_chat(bob, false);
        EXPECT_EQ(QRect(again->pos(), again->size()), row.opens);
    }
}

} // namespace
} // namespace tv
