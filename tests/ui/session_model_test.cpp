// The session model against the scripted engine: copies instead of the engine's records, finding
// a peer's rows, the events passed on, and a model that stays consistent while rows come and go.
#include "engine/session_state.h"
#include "tests/ui/fake_engine.h"
#include "ui/session_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace tv {
namespace {

// Stands in for the timer behind the model's batched rebuild. The delay is ignored and the
// function waits until a test calls fire(), so a test can look at the rows before and after the
// batch. Arming again replaces the waiting function.
struct manual_timer final : one_shot {
    void arm(int, std::function<void()> f) override { fire_fn = std::move(f); }
    void fire() {
        // The function is taken out before it runs, so it may arm the timer again from inside
        // without losing the new function. A second fire() with nothing armed does nothing.
        auto f = std::move(fire_fn);
        fire_fn = nullptr;
        if (f)
            f();
    }
    std::function<void()> fire_fn;
};

// What comes out of the model's end of the chain.
struct next_listener final : ses_cb {
    bool on_tap_timeout() override { return tap_answer; }
    // An unusual value, so that the test can tell this answer from a default one.
    uint32_t on_close_gui() override { return 77; }
    void on_state_changed() override { ++states; }
    // A null peer is noted as 0, which keeps such a call visible in the list.
    void on_peer_changed(peer* p) override { changed.push_back(p ? p->id : 0); }
    // Keeps the name and not the pointer, so the list can be read after the network is gone.
    void on_network_removed(network* n) override { removed.push_back(n->name); }
    bool tap_answer = true;
    int states = 0;
    std::vector<uint32_t> changed;
    std::vector<bytes> removed;
};

// Addresses in host order: 0x0A000002 is shown as 10.0.0.2.
constexpr uint32_t me = 0x0A000001, b = 0x0A000002, c = 0x0A000003;

// The order of the members matters: the model is built from the configuration, the engine and the
// timer, so these must come before it and are destroyed after it.
struct model_fixture : testing::Test {
    fake_config cfg;
    fake_engine eng{cfg};
    manual_timer timer;
    next_listener next;
    SessionModel model{eng, cfg, cfg, &timer};
    // Checks the model's structure on its signals through the whole test and aborts at the first
    // inconsistency, even where a test looks at something else.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Fatal};

    void SetUp() override {
        cfg.identity = me;
        cfg.show_offlines = true;
        eng.state = state_value(session_state::online);
        // The listener is chained behind the model before the engine gets the model as its own
        // listener, so no event finds the chain half built.
        model.set_next(&next);
        eng.set_ses_cb(&model);
        eng.add_network("n", me, true);
        eng.add_network("m", 0x0A000009, true);
        // Peer b joins both networks and so has two rows, while c is an offline member of one.
        // Several counts below rest on this.
        eng.add_member("n", b, ps_direct, true, "b");
        eng.add_member("m", b, ps_direct, true, "b");
        eng.add_member("n", c, ps_no_network, false, "c");
        // Runs the pending rebuild, so that the tests start with their rows in place and nothing
        // waiting.
        timer.fire();
    }
    // The network must exist: for an unknown name the index is invalid, and rowCount() would then
    // count the networks instead of the members.
    std::vector<std::string> shown(const bytes& net) {
        std::vector<std::string> out;
        const QModelIndex n = model.network_index(net);
        for (int i = 0; i < model.rowCount(n); ++i)
            out.push_back(model.index(i, 0, n).data().toString().toStdString());
        return out;
    }
};

TEST_F(model_fixture, rows_show_copies_not_the_engines_records) {
    ASSERT_EQ(shown("n"), (std::vector<std::string>{"10.0.0.2 - b", "10.0.0.3 - c"}));
    const QModelIndexList rows = model.peer_indexes(b);
    ASSERT_EQ(rows.size(), 2);
    // A change the engine does not report is not seen ...
    eng.get_peer(b)->state = ps_refused;
    // The record was changed behind the model's back, so both rows must still give the old state
    // from the copy.
    for (const QModelIndex& i : rows)
        EXPECT_EQ(i.data(SessionModel::PeerStateRole).toUInt(), uint32_t(ps_direct));
    // ... a reported one reaches both of the peer's rows at once, before the batched rebuild.
    QSignalSpy repainted(&model, &QAbstractItemModel::dataChanged);
    // Counts the signal per peer, in contrast to dataChanged, which comes per row.
    QSignalSpy peer_signal(&model, &SessionModel::peer_changed);
    eng.set_peer_state(b, ps_relay_fast);
    for (const QModelIndex& i : rows)
        EXPECT_EQ(i.data(SessionModel::PeerStateRole).toUInt(), uint32_t(ps_relay_fast));
    // Two repaints, one for b's row in each network, but a single peer_changed for the one peer.
    EXPECT_EQ(repainted.count(), 2);
    ASSERT_EQ(peer_signal.count(), 1);
    EXPECT_EQ(peer_signal[0][0].toUInt(), b);
    EXPECT_EQ(model.find_peer(b)->state, uint32_t(ps_relay_fast));
}

// A pending request stands after the members and carries its peer's address, but has a kind of its
// own.
TEST_F(model_fixture, a_row_names_its_kind_peer_and_network) {
    eng.add_request("n", 0x0A000005, "e");
    timer.fire();
    struct row {
        int index;
        item_kind kind;
        uint32_t peer;
    };
    const row rows[] = {{0, item_kind::member, b},
                        {1, item_kind::member, c},
                        {2, item_kind::pending, 0x0A000005}};
    const QModelIndex n = model.network_index("n");
    EXPECT_EQ(SessionModel::kind_of(n), item_kind::network);
    // A network row belongs to no peer, which is told by the id 0.
    EXPECT_EQ(SessionModel::peer_id_of(n), 0u);
    for (const row& r : rows) {
        SCOPED_TRACE(r.index);
        const QModelIndex i = model.index(r.index, 0, n);
        EXPECT_EQ(SessionModel::kind_of(i), r.kind);
        EXPECT_EQ(SessionModel::peer_id_of(i), r.peer);
        EXPECT_EQ(SessionModel::network_of(i), "n");
    }
    // A pending member is no member row of the peer.
    EXPECT_TRUE(model.peer_indexes(0x0A000005).isEmpty());
}

TEST_F(model_fixture, removed_peer_and_network_leave_no_copy) {
    QSignalSpy gone(&model, &SessionModel::network_removed);
    // The timer is not fired before the checks below: a removal must take effect at once, since a
    // row left until the batch would refer to a network that is gone.
    eng.remove_network("m");
    EXPECT_FALSE(model.network_index("m").isValid());
    EXPECT_EQ(model.find_network("m"), nullptr);
    ASSERT_EQ(gone.count(), 1);
    EXPECT_EQ(gone[0][0].toByteArray(), QByteArray("m"));
    // Two rows less the one in the removed network; the peer itself stays, because it is still a
    // member of "n".
    EXPECT_EQ(model.peer_indexes(b).size(), 1);

    // Gives the peer a mark that is kept beside its record, to show further down that going
    // offline clears this too.
    model.set_peer_attention(b, true);
    EXPECT_TRUE(model.peer_indexes(b)[0].data(SessionModel::AttentionRole).toBool());
    eng.go_offline();
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.find_peer(b), nullptr);
    EXPECT_FALSE(model.peer_attention(b));
    // A rebuild marked before the removal finds nothing to do.
    timer.fire();
    EXPECT_EQ(model.rowCount(), 0);
}

TEST_F(model_fixture, events_go_on_to_the_next_listener_with_its_answers) {
    EXPECT_TRUE(eng.listener().on_tap_timeout());
    // The changed answer proves that the model passes on what the next listener says and does not
    // return a fixed value.
    next.tap_answer = false;
    EXPECT_FALSE(eng.listener().on_tap_timeout());
    EXPECT_EQ(eng.close_gui(), 77u);
    eng.set_state(state_value(session_state::waiting));
    // SetUp wrote the engine's state directly, without an event, so this is the first one the
    // listener counts.
    EXPECT_EQ(next.states, 1);
    // Drops the peers noted so far, so the comparison below sees just the next two events.
    next.changed.clear();
    eng.set_peer_status(b, "%away");
    // An event without a peer must pass through the model unharmed; the listener notes it as 0.
    eng.listener().on_peer_changed(nullptr);
    EXPECT_EQ(next.changed, (std::vector<uint32_t>{b, 0}));
    eng.remove_network("n");
    EXPECT_EQ(next.removed, std::vector<bytes>{"n"});
}

TEST_F(model_fixture, tick_reads_traffic_and_repaints_only_what_may_change) {
    // A fixed clock keeps the result independent of when the test runs.
    model.now_ms = [] { return uint64_t(10000); };
    eng.count_traffic(b, 1, 100, 2, 200, 9900);
    const QModelIndex row_b = model.peer_indexes(b)[0];
    // The new counters are in the engine but not yet in the model's copy, which takes them over in
    // tick().
    EXPECT_FALSE(row_b.data(Qt::ToolTipRole).toString().contains("Tx: 1 p"));
    QSignalSpy repainted(&model, &QAbstractItemModel::dataChanged);
    model.tick();
    EXPECT_TRUE(row_b.data(Qt::ToolTipRole).toString().contains("Tx: 1 p / 100 B"));
    // b in both networks; c has no tunnel and no attention and stays as it is.
    EXPECT_EQ(repainted.count(), 2);
    // Attention makes the row of "m" one that may change with the tick: b's two rows and this one
    // give three.
    model.set_network_attention("m", true);
    // Setting the attention may repaint by itself, so the count starts again before the tick.
    repainted.clear();
    model.tick();
    EXPECT_EQ(repainted.count(), 3);
    EXPECT_EQ(model.counter(), 2u);
}

TEST_F(model_fixture, labels_follow_a_nickname_change_in_one_batch) {
    QSignalSpy batches(&model, &SessionModel::rows_rebuilt);
    // A persistent index follows its row through the rebuild; if the row were removed and inserted
    // anew, it would turn invalid and the last checks would fail.
    const QPersistentModelIndex row_b = model.peer_indexes(b)[0];
    cfg.peer_infos[b].text = "bee";
    // Two reported changes before the timer fires. They must share one rebuild, and until then the
    // old label stays.
    eng.set_peer_state(b, ps_direct);
    eng.set_peer_online("n", c, true);
    EXPECT_EQ(row_b.data().toString(), "10.0.0.2 - b");
    timer.fire();
    EXPECT_EQ(batches.count(), 1);
    EXPECT_EQ(row_b.data().toString(), "10.0.0.2 - bee");
    EXPECT_EQ(row_b.row(), 0);
}

} // namespace
} // namespace tv
