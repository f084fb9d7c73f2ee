// Length framing and the bounded output queue over an in-memory bottom io.
#include <gtest/gtest.h>

#include "foundation/log.h"
#include "tests/support/mem_io.h"
#include "transport/buf_io.h"
#include "transport/frame_io.h"

namespace tv {
namespace {

using test::mem_io_ctl;
using test::recording_sink;

bytes frame_of(size_t payload_len, char fill) {
    bytes f;
    put_u32(f, uint32_t(payload_len));
    f.append(payload_len, fill);
    return f;
}

struct frame_stream_case {
    const char* name;
    std::vector<size_t> payloads;
};

// Every stream is fed in every piece size from 1 byte to the whole stream; the frames must come
// out exactly as they went in, each with its length field, whatever the chunking.
TEST(frame_io, splits_and_joins_frames_over_every_chunking) {
    const uint32_t max = 600;
    const frame_stream_case cases[] = {
        {"one frame", {5}},
        {"empty frames", {0, 0, 3, 0}},
        {"mixed sizes", {1, 300, 2, 0, 17}},
        {"frame at the limit between small ones", {4, max, 1}},
    };
    for (const auto& c : cases) {
        std::vector<bytes> frames;
        bytes stream;
        char fill = 'a';
        for (size_t len : c.payloads) {
            frames.push_back(frame_of(len, fill++));
            stream += frames.back();
        }
        for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
            mem_io_ctl bottom;
            recording_sink sink;
            io* top = frame_io_new(bottom.take(), max, false);
            top->open(&sink);
            bottom.feed_chunked(stream, chunk);
            EXPECT_EQ(sink.reads, frames) << c.name << ", chunk " << chunk;
            EXPECT_TRUE(sink.errors.empty()) << c.name;
            top->close();
            EXPECT_TRUE(bottom.st().deleted);
        }
    }
}

TEST(frame_io, accepts_the_limit_and_fails_one_byte_more) {
    struct row {
        uint32_t len;
        bool too_big;
    } rows[] = {{100, false}, {101, true}, {0xFFFFFFFF, true}};
    for (const auto& r : rows) {
        mem_io_ctl bottom;
        recording_sink sink;
        io* top = frame_io_new(bottom.take(), 100, false);
        top->open(&sink);
        bytes in = frame_of(3, 'x');
        put_u32(in, r.len);
        if (r.len <= 100)
            in.append(r.len, 'y');
        in += frame_of(2, 'z');
        bottom.feed(in);
        bottom.feed(frame_of(1, 'w')); // after a failure nothing more is delivered
        if (r.too_big) {
            ASSERT_EQ(sink.reads.size(), 1u) << r.len;
            ASSERT_EQ(sink.errors.size(), 1u);
            EXPECT_EQ(sink.errors[0].first, "too big");
            EXPECT_EQ(sink.errors[0].second, 0);
            EXPECT_EQ(top->write("abcd"), 0u) << "a failed layer refuses writes";
        } else {
            EXPECT_EQ(sink.reads.size(), 4u);
            EXPECT_TRUE(sink.errors.empty());
        }
        top->close();
    }
}

TEST(frame_io, stream_mode_returns_what_the_lower_io_took) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* top = frame_io_new(bottom.take(), 1000, false);
    top->open(&sink);
    bottom.st().budget = 3;
    const bytes f = frame_of(2, 'x');
    EXPECT_EQ(top->write(f), 3u);
    EXPECT_EQ(bottom.st().written, f.substr(0, 3));
    top->close();
}

// The reading end fails on a frame over the limit: such a frame is never written, whatever else
// the write holds, and the link goes on.
TEST(frame_io, a_write_with_a_frame_over_the_limit_is_refused_whole) {
    const struct {
        const char* what;
        bytes data;
        bool taken;
    } rows[] = {
        {"one frame at the limit", frame_of(100, 'a'), true},
        {"one frame a byte over", frame_of(101, 'a'), false},
        {"a length field far over, body short", frame_of(0, 'a').replace(0, 4, "\xff\xff\xff\xff"),
         false},
        {"two frames, the second over", frame_of(3, 'a') + frame_of(101, 'b'), false},
        {"two frames within", frame_of(3, 'a') + frame_of(100, 'b'), true},
    };
    for (bool datagram : {false, true}) {
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (datagram ? " (datagram)" : " (stream)"));
            mem_io_ctl bottom;
            recording_sink sink;
            io* top = frame_io_new(bottom.take(), 100, datagram);
            top->open(&sink);
            EXPECT_EQ(top->write(r.data), r.taken ? r.data.size() : 0u);
            EXPECT_EQ(bottom.st().written, r.taken ? r.data : bytes());
            // The link stays usable.
            const bytes next = frame_of(1, 'n');
            EXPECT_EQ(top->write(next), next.size());
            EXPECT_TRUE(sink.errors.empty());
            top->close();
        }
    }
}

TEST(frame_io, datagram_mode_keeps_the_rest_and_drops_messages_meanwhile) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* top = frame_io_new(bottom.take(), 1000, true);
    top->open(&sink);
    bottom.st().budget = 4;
    const bytes first = frame_of(6, 'f'), dropped = frame_of(3, 'd'), next = frame_of(0, 'n');
    EXPECT_EQ(top->write(first), 10u);
    EXPECT_EQ(top->write(dropped), 7u)
        << "a message written while a rest is pending counts as taken";
    EXPECT_EQ(bottom.st().written, first.substr(0, 4));
    EXPECT_NE(log_history().find("io : datagram dropped, 7 bytes"), std::string::npos);

    bottom.unblock(4); // takes 4 of the 6 bytes left: still a rest, nothing upward
    EXPECT_EQ(bottom.st().written, first.substr(0, 8));
    EXPECT_EQ(sink.ready, 0);
    bottom.unblock(); // the rest completes; still nothing upward
    EXPECT_EQ(bottom.st().written, first);
    EXPECT_EQ(sink.ready, 0);
    bottom.ready(); // only the following readiness reaches the upper layer
    EXPECT_EQ(sink.ready, 1);
    EXPECT_EQ(top->write(next), 4u);
    EXPECT_EQ(bottom.st().written, first + next);
    top->close();
}

TEST(frame_io, a_failure_reaches_the_upper_sink_once) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* top = frame_io_new(bottom.take(), 1000, false);
    top->open(&sink);
    bottom.error("read", 104);
    bottom.peer_close();
    bottom.error("write", 32);
    ASSERT_EQ(sink.errors.size(), 1u);
    EXPECT_EQ(sink.errors[0], std::make_pair(std::string("read"), 104));
    EXPECT_EQ(sink.closes, 0);
    top->close();
    EXPECT_TRUE(bottom.st().deleted);
}

// The whole stack is closed by its owner from inside the top layer's on_read, while every layer
// below is on the call stack. The objects must stay alive until their callbacks return (ASan
// reports any use after free) and all be gone afterwards.
TEST(frame_io, closing_the_stack_inside_on_read_is_deferred) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* top = frame_io_new(buf_io_new(bottom.take(), 1000), 1000, false);
    top->open(&sink);
    bool deleted_inside = true;
    sink.on_read_do = [&](bytes&) {
        top->close();
        deleted_inside = bottom.st().deleted;
    };
    bottom.feed(frame_of(2, 'a') + frame_of(3, 'b'));
    EXPECT_EQ(sink.reads.size(), 1u) << "nothing is delivered after close";
    EXPECT_FALSE(deleted_inside);
    EXPECT_TRUE(bottom.st().closed);
    EXPECT_TRUE(bottom.st().deleted);
}

TEST(frame_io, closing_inside_on_error_and_on_close_is_deferred) {
    for (int via_error = 0; via_error < 2; ++via_error) {
        mem_io_ctl bottom;
        recording_sink sink;
        io* top = frame_io_new(buf_io_new(bottom.take(), 1000), 1000, false);
        top->open(&sink);
        sink.on_error_do = sink.on_close_do = [&] { top->close(); };
        if (via_error)
            bottom.error("read", 5);
        else
            bottom.peer_close();
        EXPECT_TRUE(bottom.st().deleted);
        EXPECT_EQ(sink.closes + int(sink.errors.size()), 1);
    }
}

// What waits in the queue is seen from the top of the stack, so the writer can hold back before
// the queue overflows; it goes down as the socket takes it.
TEST(buf_io, the_stack_reports_what_waits_in_the_queue) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* top = frame_io_new(buf_io_new(bottom.take(), 1000), 1000, false);
    top->open(&sink);
    bottom.st().budget = 0;
    EXPECT_EQ(top->queued(), 0u);
    ASSERT_EQ(top->write(frame_of(296, 'a')), 300u);
    ASSERT_EQ(top->write(frame_of(96, 'b')), 100u);
    EXPECT_EQ(top->queued(), 400u);
    bottom.unblock(150);
    EXPECT_EQ(top->queued(), 250u);
    bottom.unblock();
    EXPECT_EQ(top->queued(), 0u);
    top->close();
}

TEST(buf_io, takes_a_write_that_fits_and_fails_one_that_does_not) {
    struct row {
        size_t second;
        bool overflow;
    } rows[] = {{10, false}, {11, true}};
    for (const auto& r : rows) {
        mem_io_ctl bottom;
        recording_sink sink;
        io* q = buf_io_new(bottom.take(), 100);
        q->open(&sink);
        bottom.st().budget = 0; // the socket takes nothing: everything is queued
        ASSERT_EQ(q->write(bytes(90, 'a')), 90u);
        const size_t took = q->write(bytes(r.second, 'b'));
        if (r.overflow) {
            EXPECT_EQ(took, 0u);
            ASSERT_EQ(sink.errors.size(), 1u);
            EXPECT_EQ(sink.errors[0], std::make_pair(std::string("overflow"), 0));
            EXPECT_NE(log_history().find("buf_write 90+11 > 100"), std::string::npos);
            EXPECT_EQ(q->write("c"), 0u);
        } else {
            EXPECT_EQ(took, r.second);
            EXPECT_TRUE(sink.errors.empty());
            bottom.unblock();
            EXPECT_EQ(bottom.st().written, bytes(90, 'a') + bytes(10, 'b'));
        }
        q->close();
    }
}

TEST(buf_io, writes_through_while_empty_and_keeps_order_when_queueing) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* q = buf_io_new(bottom.take(), 100);
    q->open(&sink);
    EXPECT_EQ(q->write("direct"), 6u);
    EXPECT_EQ(bottom.st().written, "direct");
    bottom.drain();
    bottom.st().budget = 2;
    EXPECT_EQ(q->write("abcdef"), 6u); // "ab" through, "cdef" queued
    EXPECT_EQ(q->write("gh"), 2u);     // behind the queue, not through
    EXPECT_EQ(bottom.st().written, "ab");
    bottom.unblock(3);
    EXPECT_EQ(bottom.st().written, "abcde");
    bottom.unblock();
    bottom.ready();
    EXPECT_EQ(bottom.st().written, "abcdefgh");
    q->close();
}

TEST(buf_io, reports_ready_upward_once) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* q = buf_io_new(bottom.take(), 100);
    q->open(&sink);
    bottom.st().budget = 0;
    q->write("queued");
    bottom.ready(); // cannot flush: not ready upward yet
    EXPECT_EQ(sink.ready, 0);
    bottom.unblock();
    EXPECT_EQ(sink.ready, 1);
    for (int i = 0; i < 3; ++i)
        bottom.ready();
    EXPECT_EQ(sink.ready, 1);
    q->close();
}

TEST(buf_io, close_discards_the_queue_and_closes_the_lower_io) {
    mem_io_ctl bottom;
    recording_sink sink;
    io* q = buf_io_new(bottom.take(), 100);
    q->open(&sink);
    bottom.st().budget = 0;
    q->write("lost");
    q->close();
    EXPECT_TRUE(bottom.st().deleted);
    EXPECT_EQ(bottom.st().written, "");
}

} // namespace
} // namespace tv
