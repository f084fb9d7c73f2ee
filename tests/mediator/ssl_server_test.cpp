// The client's secure channel against the test server's side of it, over memory: both ends agree
// on the traffic digest and the extra key material, and the client refuses a bad Finished or a
// damaged record.
#include <gtest/gtest.h>

#include "tests/mediator/ssl_server.h"
#include "tests/support/mem_io.h"
#include "transport/ssl_io.h"

namespace tv::med {
namespace {

using test::mem_io_ctl;
using test::recording_sink;

struct owner : ssl_cb {
    bytes digest, keymat;
    int reports = 0;
    io* close_on_report = nullptr;
    void on_traffic_hash(const bytes& d, const bytes& k) override {
        ++reports;
        digest = d;
        keymat = k;
        if (close_on_report)
            close_on_report->close();
    }
};

// A client channel over a memory link, with the test server on the other side; pump() moves
// bytes both ways (in pieces of `chunk`) until neither side has anything to say.
struct pair_fx : ::testing::Test {
    mem_io_ctl low;
    owner own;
    recording_sink sink;
    ssl_server server;
    ssl_io* client = nullptr;
    bytes to_server_app;
    size_t chunk = SIZE_MAX;

    explicit pair_fx(ssl_server::options o = {}) : server(o) {}
    void SetUp() override {
        client = ssl_io_new(low.take(), &own);
        client->open(&sink);
        low.ready();
    }
    void TearDown() override {
        if (low.alive() && client)
            client->close();
    }
    void pump() {
        for (int i = 0; i < 100; ++i) {
            bytes up = low.drain();
            if (!up.empty())
                server.feed(up, to_server_app);
            bytes down = server.take_out();
            if (down.empty() && up.empty())
                return;
            if (!down.empty() && low.alive())
                low.feed_chunked(down, chunk);
        }
    }
};

TEST_F(pair_fx, both_ends_agree_on_the_digest_and_keys_and_carry_data) {
    chunk = 7; // records split over many reads
    pump();
    ASSERT_TRUE(server.established()) << server.why();
    ASSERT_EQ(sink.ready, 1);
    ASSERT_TRUE(sink.errors.empty()) << sink.errors[0].first << " " << sink.errors[0].second;
    EXPECT_EQ(own.digest, server.traffic_hash());
    EXPECT_EQ(own.keymat, server.extra_keys());
    EXPECT_EQ(own.keymat.size(), ssl_extra_key_bytes);

    bytes big(100 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 251);
    ASSERT_EQ(client->write(big), big.size());
    pump();
    EXPECT_EQ(to_server_app, big);
    server.send("answer");
    pump();
    EXPECT_EQ(sink.joined(), "answer");
}

TEST_F(pair_fx, an_owner_that_closes_on_the_report_gets_no_ready) {
    own.close_on_report = client;
    pump();
    EXPECT_EQ(own.reports, 1);
    EXPECT_EQ(sink.ready, 0);
    EXPECT_FALSE(low.alive()) << "the stack is gone once the report returned";
    client = nullptr;
}

TEST_F(pair_fx, a_damaged_record_is_bad_record_mac) {
    pump();
    ASSERT_EQ(sink.ready, 1);
    server.send("0123456789abcdef0123456789");
    bytes rec = server.take_out();
    rec[rec.size() - 20] ^= 1;
    low.feed(rec);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("ssl_error"), 20));
    EXPECT_TRUE(sink.reads.empty());
}

struct bad_finished_fx : pair_fx {
    bad_finished_fx() : pair_fx(ssl_server::options{true}) {}
};

TEST_F(bad_finished_fx, a_wrong_server_finished_is_decrypt_error) {
    pump();
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("ssl_error"), 51));
    EXPECT_EQ(own.reports, 0);
    EXPECT_EQ(sink.ready, 0);
    EXPECT_EQ(server.alert(), 51) << "the server read the client's alert";
}

} // namespace
} // namespace tv::med
