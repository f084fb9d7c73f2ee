// Live chat between real services: tests/e2e/chat_e2e.sh starts the test mediation server and
// three clients as services ("tervane -service") in a network namespace, and runs this test with
// the services' link sockets in TV_CHAT_LINKS ("a=PATH,b=PATH,c=PATH"). Each service gets its own
// user interface here: the link client, the main window and its chat windows, driven with the
// keyboard. Peer chat with long and multibyte lines, typing notices, markup that must stay text,
// a network chat of three, the logs; then the same while TV_CHAT_LOSS_ON makes the namespace drop
// 30 % of the datagrams between the clients: every line arrives once and in order. Skipped
// without TV_CHAT_LINKS.
#include "engine/network.h"
#include "engine/peer.h"
#include "foundation/fdl.h"
#include "shell/rpc_client.h"
#include "tests/ui/link_client.h"
#include "ui/chat_hub.h"
#include "ui/chat_text.h"
#include "ui/chat_window.h"
#include "ui/main_window.h"
#include "ui/ui_util.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

// Texts in failure messages as text.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tv {
namespace {

struct quiet_prompter final : window_prompter {
    void inform(const QString&) override {}
    bool ask(const QString&) override { return false; }
    bool proxy_login() override { return false; }
    std::optional<std::string> custom_status(const std::string&) override { return {}; }
    std::optional<std::string> enrol_nickname(const std::string&) override { return {}; }
};

// One service's user interface.
struct side {
    std::string name, logs;
    std::unique_ptr<rpc_client> link;
    quiet_prompter prompts;
    std::unique_ptr<main_window> w;
    uint32_t id() const { return link->identity; }
};

// The history's lines after their stamps (the text lines of a network window as they are).
std::vector<QString> shown(const ChatWindow* w) {
    std::vector<QString> out;
    if (!w)
        return out;
    for (QTextBlock b = w->history()->document()->begin(); b.isValid(); b = b.next())
        out.push_back(b.text());
    return out;
}

QString after_stamp(const QString& l) { return l.size() >= 12 ? l.mid(12) : l; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class chat_live : public ::testing::Test {
protected:
    void SetUp() override {
        const char* links = std::getenv("TV_CHAT_LINKS");
        if (!links || !*links)
            GTEST_SKIP() << "runs from tests/e2e/chat_e2e.sh (TV_CHAT_LINKS)";
        fdl_init();
        std::stringstream in(links);
        for (std::string item; std::getline(in, item, ',');) {
            const size_t eq = item.find('=');
            ASSERT_NE(eq, std::string::npos);
            auto s = std::make_unique<side>();
            s->name = item.substr(0, eq);
            const std::string path = item.substr(eq + 1);
            s->logs = path + ".logs";
            s->link = test::open_link_client(path);
            ASSERT_TRUE(s->link) << path;
            s->link->log_chats = true;
            s->link->im_blink = true;
            s->link->window_state[0] = 2; // the main window stays in the tray
            s->w = std::make_unique<main_window>(*s->link, *s->link, *s->link, &s->prompts);
            s->w->chats().log_folder = s->logs;
            s->w->start();
            sides[s->name] = std::move(s);
        }
        ASSERT_EQ(sides.size(), 3u);
        a = sides["a"].get(), b = sides["b"].get(), c = sides["c"].get();
        // Everyone sees everyone with a tunnel that takes queued messages.
        ASSERT_TRUE(until(
            [&] {
                for (side* x : {a, b, c})
                    for (side* y : {a, b, c})
                        if (x != y) {
                            const peer* p = x->link->get_peer(y->id());
                            if (!p || p->state < ps_direct || !(p->caps & cap_rdd))
                                return false;
                        }
                return true;
            },
            60));
    }
    void TearDown() override {
        for (auto& [n, s] : sides)
            s->w.reset();
        sides.clear();
    }
    // Runs the links and the windows until pred holds; false after limit_s seconds (a guard
    // against a hang: the reliable channels may wait seconds between repeats under loss).
    bool until(const std::function<bool()>& pred, int limit_s) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();
            if (pred())
                return true;
            fdl_wait(10, 0);
        }
        return pred();
    }
    // Types a line into a window and presses Enter; non-ASCII text is pasted, as keys cannot
    // carry it.
    static void say(ChatWindow* w, const QString& text) {
        bool ascii = true;
        for (QChar ch : text)
            ascii = ascii && ch.unicode() < 0x7f && ch.unicode() >= 0x20;
        if (ascii)
            QTest::keyClicks(w->input(), text);
        else
            w->input()->insertPlainText(text);
        QTest::keyClick(w->input(), Qt::Key_Return);
    }
    // The lines a receiver should show for what was sent: one per piece.
    static std::vector<QString> pieces_of(const std::vector<QString>& texts) {
        std::vector<QString> out;
        for (const QString& t : texts)
            for (const bytes& p : split_chat_text(t))
                out.push_back(QString::fromUtf8(p.data(), qsizetype(p.size())));
        return out;
    }
    // The chat lines of a peer window after their stamps, without the notes (the first line
    // says the peer is online; a tunnel that drops under loss adds offline and online notes).
    static std::vector<QString> peer_lines(const ChatWindow* w, size_t skip) {
        std::vector<QString> out;
        const auto l = shown(w);
        for (size_t i = 0; i < l.size(); ++i) {
            const QString t = after_stamp(l[i]);
            if (t.endsWith(" is online") || t.endsWith(" is offline") ||
                t.endsWith(" is no longer in any of your networks"))
                continue;
            // A text line begins with its speaker ("name: "); the texts are compared after it.
            const qsizetype colon = t.indexOf(QStringLiteral(": "));
            out.push_back(colon < 0 ? t : t.mid(colon + 2));
        }
        out.erase(out.begin(), out.begin() + std::min(skip, out.size()));
        return out;
    }
    // The text lines of a network window from one sender's header on.
    static std::vector<QString> member_texts(const ChatWindow* w, const QString& header) {
        std::vector<QString> out;
        const auto l = shown(w);
        for (size_t i = 0; i + 1 < l.size(); ++i)
            if (after_stamp(l[i]) == header)
                out.push_back(l[i + 1]);
        return out;
    }
    bool loss_on() {
        const char* cmd = std::getenv("TV_CHAT_LOSS_ON");
        return cmd && std::system(cmd) == 0;
    }

    std::map<std::string, std::unique_ptr<side>> sides;
    side *a = nullptr, *b = nullptr, *c = nullptr;
};

// Lines of every kind: long ASCII, CJK, emoji sequences and combining marks longer than a piece,
// and markup that must show as typed.
std::vector<QString> test_lines(int round) {
    const QString cjk = QString::fromUtf8("\xe6\xbc\xa2\xe5\xad\x97\xe3\x81\x8b\xe3\x81\xaa");
    const QString emoji = QString::fromUtf8(
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 "
        "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7 ");
    const QString marks = QString::fromUtf8("e\xcc\x81\xcc\xa3 n\xcc\x83 ");
    const QString n = QString::number(round);
    return {
        "short " + n,
        "long " + n + " " + QString(2990, QChar('a' + round % 26)),
        cjk.repeated(300) + n,
        "x" + (emoji + marks).repeated(80) + n,
        "<b>not bold " + n + "</b> <a href=\"file:///etc/passwd\">x</a> https://example.org/" + n,
    };
}

TEST_F(chat_live, peer_and_network_chat_through_the_windows_then_under_loss) {
    // A opens the chat with B and types: B hears of it once, however many keys, and the line
    // itself comes behind the notice on the same ordered channel.
    ChatWindow* ab = a->w->chats().open_peer_chat(b->id(), true);
    QSignalSpy typing_at_b(b->w.get(), &main_window::peer_typing);
    const QString burst = "typing several characters quickly";
    QTest::keyClicks(ab->input(), burst);
    ASSERT_TRUE(until([&] { return !typing_at_b.isEmpty(); }, 30));
    ChatWindow* ba = b->w->chats().peer_window(a->id());
    ASSERT_NE(ba, nullptr);
    EXPECT_EQ(ba->typing_label()->text(), "typing ..");
    QTest::keyClick(ab->input(), Qt::Key_Return);
    const size_t notes = 0; // notes are left out
    ASSERT_TRUE(until([&] { return peer_lines(ba, notes).size() == 1; }, 60));
    EXPECT_EQ(peer_lines(ba, notes), std::vector<QString>{burst});
    int notices = 0;
    for (const QList<QVariant>& e : typing_at_b)
        notices += e.at(1).toBool();
    EXPECT_EQ(notices, 1) << "typing notices: one per two seconds";
    EXPECT_EQ(ba->typing_label()->text(), "") << "the line ends the typing notice";

    // A's lines, then B's answer once they are there.
    const std::vector<QString> a_to_b = test_lines(1), b_to_a = {"reply from b", test_lines(2)[3]};
    for (const QString& t : a_to_b)
        say(ab, t);
    std::vector<QString> want_b = {burst};
    for (const QString& p : pieces_of(a_to_b))
        want_b.push_back(p);
    ASSERT_TRUE(until([&] { return peer_lines(ba, notes).size() >= want_b.size(); }, 60));
    EXPECT_EQ(peer_lines(ba, notes), want_b);
    ba->show_chat();
    for (const QString& t : b_to_a)
        say(ba, t);
    std::vector<QString> want_a = {burst};
    want_a.insert(want_a.end(), a_to_b.begin(), a_to_b.end());
    for (const QString& t : pieces_of(b_to_a))
        want_a.push_back(t);
    ASSERT_TRUE(until([&] { return peer_lines(ab, notes).size() >= want_a.size(); }, 60));
    EXPECT_EQ(peer_lines(ab, notes), want_a);
    for (const QString& t : b_to_a)
        want_b.push_back(t);
    EXPECT_EQ(peer_lines(ba, notes), want_b);
    // The network chat of three: A and C speak, everyone sees both in order.
    const bytes net = "e2e";
    ChatWindow* na = a->w->chats().open_network_chat(net, true);
    ChatWindow* nc = c->w->chats().open_network_chat(net, true);
    say(na, "hello network from a");
    say(nc, QString::fromUtf8("c says \xe4\xbd\xa0\xe5\xa5\xbd"));
    say(na, "a again " + QString(1500, 'z'));
    const QString head_a = "[" + QString::fromStdString(format_peer_label(*b->link, a->id())) + "]";
    const QString head_c = "[" + QString::fromStdString(format_peer_label(*b->link, c->id())) + "]";
    auto net_b = [&] { return b->w->chats().network_window(net); };
    ASSERT_TRUE(until(
        [&] {
            return member_texts(net_b(), head_a).size() == 3 &&
                   member_texts(net_b(), head_c).size() == 1 &&
                   member_texts(nc, "[" + QString::fromStdString(format_peer_label(*c->link, a->id())) + "]").size() == 3;
        },
        60));
    std::vector<QString> want_net_a = {"hello network from a"};
    for (const QString& p : pieces_of({"a again " + QString(1500, 'z')}))
        want_net_a.push_back(p);
    EXPECT_EQ(member_texts(net_b(), head_a), want_net_a);
    EXPECT_EQ(member_texts(net_b(), head_c),
              std::vector<QString>{QString::fromUtf8("c says \xe4\xbd\xa0\xe5\xa5\xbd")});

    // Under loss: more lines both ways and in the network; each arrives once, in order.
    ASSERT_TRUE(loss_on()) << "TV_CHAT_LOSS_ON failed";
    std::vector<QString> more_a, more_b;
    for (int r = 3; r < 7; ++r) {
        for (const QString& t : test_lines(r)) {
            say(ab, t);
            more_a.push_back(t);
        }
        say(ba, "b round " + QString::number(r));
        more_b.push_back("b round " + QString::number(r));
        say(nc, "c round " + QString::number(r));
    }
    const size_t b_before = want_b.size(), a_before = want_a.size();
    ASSERT_TRUE(until(
        [&] {
            return peer_lines(ba, notes).size() >= b_before + pieces_of(more_a).size() + more_b.size() &&
                   peer_lines(ab, notes).size() >= a_before + more_a.size() + more_b.size() &&
                   member_texts(net_b(), head_c).size() == 5 &&
                   member_texts(na, "[" + QString::fromStdString(format_peer_label(*a->link, c->id())) + "]").size() == 5;
        },
        180));
    // B's window interleaves its own lines with A's, so compare each sender's lines in order.
    std::vector<QString> from_a_at_b, got;
    const auto lb = peer_lines(ba, notes + b_before);
    for (const QString& l : lb)
        if (!l.startsWith("b round"))
            from_a_at_b.push_back(l);
    EXPECT_EQ(from_a_at_b, pieces_of(more_a));
    const auto la = peer_lines(ab, notes + a_before);
    for (const QString& l : la)
        if (l.startsWith("b round"))
            got.push_back(l);
    EXPECT_EQ(got, more_b);
    std::vector<QString> want_c = {QString::fromUtf8("c says \xe4\xbd\xa0\xe5\xa5\xbd")};
    for (int r = 3; r < 7; ++r)
        want_c.push_back("c round " + QString::number(r));
    EXPECT_EQ(member_texts(net_b(), head_c), want_c);
    EXPECT_EQ(member_texts(na, "[" + QString::fromStdString(format_peer_label(*a->link, c->id())) + "]"), want_c);

    // The logs: the mark once at the start, one stamped line per line.
    const std::string log_b = read_file(b->logs + "/" + peer_log_name(a->id()));
    ASSERT_GT(log_b.size(), 3u);
    EXPECT_EQ(log_b.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(log_b.find("\xEF\xBB\xBF", 3), std::string::npos);
    EXPECT_NE(log_b.find("] short 1\r\n"), std::string::npos);
    const std::string net_log = read_file(b->logs + "/" + network_log_name(net));
    EXPECT_NE(net_log.find("] " + head_c.toStdString() + "\r\nc round 6\r\n"), std::string::npos);
}

} // namespace
} // namespace tv
