// The secure channel's client: record loop, handshake, application data.
#include "transport/ssl_io.h"

#include "foundation/log.h"

#include <openssl/crypto.h>

namespace tv {

// Runs the client end of a TLS 1.0 handshake with anonymous Diffie-Hellman over a lower io, then
// carries application data. Received bytes collect in m_in, record_loop() cuts whole records from
// them, process_record() decrypts and routes each one, and handshake messages are reassembled in
// m_hs_in before dispatch. Outgoing data takes the reverse path: seal() builds records in
// m_rec_out and flush() writes them in one call. m_state orders the handshake steps, and its
// paused bit holds input back while the key job runs.
ssl_io* ssl_io_new(io* lower, ssl_cb* owner) { return new ssl_io(lower, owner); }

ssl_io::ssl_io(io* lower, ssl_cb* owner) : io_layer(lower), m_owner(owner) {
    m_traffic = sha1_desc->new_context();
}

ssl_io::~ssl_io() = default;

void ssl_io::open(io_sink* sink) { io_layer::open(sink); }

void ssl_io::close() {
    m_state = ssl_st_closed;
    io_layer::close();
}

void ssl_io::fail_with(const char* tag, int32_t code) {
    // The first failure wins: a later one, or one after close(), reports nothing. The state
    // changes before fail() so that a call back into the channel from the report already finds it
    // final.
    if (final_state())
        return;
    m_state = ssl_st_failed;
    fail(tag, code);
}

// io_sink of the lower io.

void ssl_io::on_ready() {
    busy_scope busy(*this);
    log_printf("ssl: io ready(), state %02x\n", m_state);
    if (m_state == ssl_st_created)
        send_client_hello();
    else if (m_state == ssl_st_established && upper())
        upper()->on_ready();
}

void ssl_io::on_read(bytes& data) {
    busy_scope busy(*this);
    if (final_state())
        return;
    log_printf("ssl: >> %d bytes\n", int(data.size()));
    m_in.append(data);
    record_loop();
}

void ssl_io::on_close() {
    busy_scope busy(*this);
    if (final_state())
        return;
    m_state = ssl_st_failed;
    io_layer::on_close();
}

void ssl_io::on_error(const char* tag, int32_t code) {
    busy_scope busy(*this);
    fail_with(tag, code);
}

// Records.

void ssl_io::record_loop() {
    // Handling a record can lead back here, for example when a key job finishes inline in done().
    // The nested call must not erase from m_in, because the outer loop holds pos as an offset into
    // it.
    if (m_in_loop)
        return;
    m_in_loop = true;
    size_t pos = 0;
    // A job state such as 323 (0x143) contains the 0x100 bit, so records behind the key exchange
    // stay in m_in until done() runs the loop again.
    while (!(m_state & ssl_st_paused_bit) && !final_state()) {
        const size_t avail = m_in.size() - pos;
        if (avail < ssl_record_header)
            break;
        const uint8_t* h = reinterpret_cast<const uint8_t*>(m_in.data() + pos);
        // Big-endian length: bytes 1 and 44 give 300. An incomplete record stays in m_in until
        // more bytes arrive.
        const size_t len = size_t(h[3]) << 8 | h[4];
        if (avail - ssl_record_header < len)
            break;
        // Hashed raw, before decryption and before handling: the server's Finished must be
        // counted, and handling it finalises and drops m_traffic.
        if (m_traffic) {
            log_printf("ssl: traffic_hash <- inb, %d\n", int(ssl_record_header + len));
            m_traffic->update(m_in.data() + pos, ssl_record_header + len);
        }
        const uint8_t type = h[0];
        const uint16_t version = uint16_t(h[1] << 8 | h[2]);
        // A copy, because decryption works on the fragment in place and m_in may grow while it is
        // handled.
        bytes fragment(m_in, pos + ssl_record_header, len);
        pos += ssl_record_header + len;
        process_record(type, version, fragment);
    }
    if (final_state())
        m_in.clear();
    else
        m_in.erase(0, pos);
    m_in_loop = false;
}

void ssl_io::process_record(uint8_t type, uint16_t version, bytes& fragment) {
    if (version != ssl_version)
        return send_alert(ssl_alert_protocol_version);
    if (m_rx) {
        if (uint8_t alert = m_rx->open(type, fragment))
            return send_alert(alert);
    }
    switch (type) {
    case ssl_ct_change_cipher_spec:
        return on_change_cipher_spec();
    case ssl_ct_alert:
        return on_alert(fragment);
    case ssl_ct_handshake:
        return handshake_records(fragment);
    case ssl_ct_application_data:
        if (m_state != ssl_st_established)
            return send_alert(ssl_alert_unexpected_message);
        if (!fragment.empty() && upper())
            upper()->on_read(fragment);
        return;
    default:
        return send_alert(ssl_alert_unexpected_message);
    }
}

void ssl_io::on_alert(std::string_view fragment) {
    if (fragment.size() != 2)
        return fail_with("ssl_alert_syntax", int32_t(fragment.size()));
    // Level 2 with description 40 reports 552. The casts through uint8_t keep bytes above 127 from
    // turning negative where char is signed.
    fail_with("ssl_alert", int32_t(uint8_t(fragment[0])) * 256 + uint8_t(fragment[1]));
}

// rec must begin with ssl_record_header spare bytes, which are filled in here; the length written
// is that of the plaintext, so 300 becomes 1 and 44. The result is only buffered: call order is
// wire order, and nothing leaves before flush().
bool ssl_io::seal(uint8_t type, bytes rec) {
    if (rec.size() < ssl_record_header) {
        fail_with("ssl_write_error", 0);
        return false;
    }
    rec[0] = char(type);
    rec[1] = 3;
    rec[2] = 1;
    const size_t n = rec.size() - ssl_record_header;
    rec[3] = char(n >> 8);
    rec[4] = char(n);
    if (m_tx)
        m_tx->seal(rec);
    m_rec_out.append(rec);
    return true;
}

void ssl_io::queue_handshake(uint8_t type, std::string_view body) {
    // Room for the record header is reserved once, so several messages can share a record. The
    // hashes start at the message itself, since the handshake digest leaves record headers out.
    if (m_hs_out.empty())
        m_hs_out.assign(ssl_record_header, '\0');
    const size_t at = m_hs_out.size();
    ssl_put_handshake(m_hs_out, type, body);
    std::string_view msg(m_hs_out.data() + at, m_hs_out.size() - at);
    m_md5->update(msg);
    m_sha1->update(msg);
}

bool ssl_io::seal_handshake() {
    if (m_hs_out.empty())
        return true;
    bytes rec;
    rec.swap(m_hs_out);
    return seal(ssl_ct_handshake, std::move(rec));
}

bool ssl_io::flush() {
    if (!seal_handshake())
        return false;
    if (m_rec_out.empty())
        return true;
    if (m_traffic) {
        log_printf("ssl: traffic_hash <- out, %d\n", int(m_rec_out.size()));
        m_traffic->update(m_rec_out);
    }
    bytes out;
    // Emptied before the write, so nothing is sent twice if the write leads back here. A short
    // write is fatal; the remainder is not kept for a retry.
    out.swap(m_rec_out);
    const size_t n = lower()->write(out);
    if (n != out.size()) {
        fail_with("io->write()", int32_t(n));
        return false;
    }
    return true;
}

void ssl_io::send_alert(uint8_t description) {
    if (final_state())
        return;
    log_printf("ssl: sending alert %d in state %02x\n", int(description), m_state);
    // Handshake messages already queued go out ahead of the alert to keep their order. If a write
    // fails on the way, that error is the one reported and the last fail_with() does nothing.
    seal_handshake();
    bytes rec(ssl_record_header, '\0');
    rec.push_back(2);
    rec.push_back(char(description));
    if (seal(ssl_ct_alert, std::move(rec)))
        flush();
    fail_with("ssl_error", description);
}

size_t ssl_io::write(std::string_view data) {
    busy_scope busy(*this);
    if (m_state != ssl_st_established)
        return 0;
    // Each record after an empty one (the CBC countermeasure); at most ssl_max_plaintext per
    // record, which is what a standard peer takes.
    size_t at = 0;
    // Data one byte longer than ssl_max_plaintext makes four records: empty, full, empty, one
    // byte. All are buffered first and go down in a single flush(), so the result is the full size
    // or 0.
    do {
        const size_t n = std::min(data.size() - at, ssl_max_plaintext);
        if (!seal(ssl_ct_application_data, bytes(ssl_record_header, '\0')))
            return 0;
        bytes rec(ssl_record_header, '\0');
        rec.append(data.substr(at, n));
        if (!seal(ssl_ct_application_data, std::move(rec)))
            return 0;
        at += n;
    } while (at < data.size());
    return flush() ? data.size() : 0;
}

// Handshake.

bool ssl_io::make_running_hashes() {
    if (!m_md5)
        m_md5 = md5_desc->new_context();
    if (!m_sha1)
        m_sha1 = sha1_desc->new_context();
    return m_md5 && m_sha1;
}

void ssl_io::send_client_hello() {
    if (!make_running_hashes() || !m_traffic)
        return send_alert(ssl_alert_internal_error);
    m_client_random.assign(ssl_random_bytes, '\0');
    random_bytes(m_client_random.data(), m_client_random.size());
    queue_handshake(ssl_hs_client_hello, ssl_client_hello_body(m_client_random));
    // On failure fail_with() has already set the failed state; assigning here regardless would
    // bring a dead channel back into the handshake.
    if (flush())
        m_state = ssl_st_hello_sent;
}

void ssl_io::handshake_records(std::string_view fragment) {
    m_hs_in.append(fragment);
    handshake_messages();
}

void ssl_io::handshake_messages() {
    // Each message leaves the buffer before it is handled: an inline job's completion handles the
    // messages after it from inside this loop.
    while (!(m_state & ssl_st_paused_bit) && !final_state()) {
        if (m_hs_in.size() < 4)
            break;
        const uint8_t* h = reinterpret_cast<const uint8_t*>(m_hs_in.data());
        const size_t len = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
        // Checked before waiting for the body, so an oversized claim fails at once instead of
        // filling the buffer. Length bytes 0, 1 and 4 mean 260.
        if (len > ssl_max_handshake)
            return send_alert(ssl_alert_illegal_parameter);
        if (m_hs_in.size() - 4 < len)
            break;
        // The contexts are gone after discard_handshake(), so a message arriving later needs fresh
        // ones before the updates below.
        if (!make_running_hashes())
            return send_alert(ssl_alert_internal_error);
        const uint8_t type = h[0];
        bytes msg(m_hs_in, 0, 4 + len);
        m_hs_in.erase(0, 4 + len);
        // The server's Finished covers the messages before it, so the digests are taken before
        // this one is added. This relies on final() leaving a context that can still be updated.
        if (type == ssl_hs_finished) {
            m_md5_snap.assign(16, '\0');
            m_sha1_snap.assign(20, '\0');
            m_md5->final(reinterpret_cast<uint8_t*>(m_md5_snap.data()));
            m_sha1->final(reinterpret_cast<uint8_t*>(m_sha1_snap.data()));
        }
        m_md5->update(msg);
        m_sha1->update(msg);
        handshake_message(type, std::string_view(msg).substr(4));
    }
    if (final_state())
        m_hs_in.clear();
}

void ssl_io::handshake_message(uint8_t type, std::string_view body) {
    switch (type) {
    case ssl_hs_server_hello:
        return on_server_hello(body);
    case ssl_hs_server_key_exchange:
        return on_server_key_exchange(body);
    case ssl_hs_server_hello_done:
        return on_server_hello_done(body);
    case ssl_hs_finished:
        return on_finished(body);
    case ssl_hs_client_hello:
    case ssl_hs_client_key_exchange:
        return send_alert(ssl_alert_illegal_parameter);
    default:
        return send_alert(ssl_alert_unexpected_message);
    }
}

void ssl_io::on_server_hello(std::string_view body) {
    if (m_state != ssl_st_hello_sent)
        return send_alert(ssl_alert_illegal_parameter);
    if (uint8_t alert = ssl_parse_server_hello(body, m_server_random))
        return send_alert(alert);
    m_state = ssl_st_await_key_exchange;
}

void ssl_io::on_server_key_exchange(std::string_view body) {
    if (m_state != ssl_st_await_key_exchange)
        return send_alert(ssl_alert_illegal_parameter);
    if (uint8_t alert = ssl_parse_server_key_exchange(body, m_dh)) {
        log_printf("ssl: server DH parameters refused (%u-bit p)\n", m_dh.group.p.bits());
        return send_alert(alert);
    }
    // Entering a paused state makes both loops stop after this message. With a key pair from the
    // owner, run() only computes the shared secret.
    m_state = ssl_st_job_keys;
    if (m_owner && m_owner->offer_dh_key(m_dh.group, m_x, m_own_public))
        m_state = ssl_st_job_offered;
    // Set before the job is handed over: the default run_job() calls done() inline, which releases
    // it, and a later assignment would hold the channel for good.
    m_job_busy = std::make_unique<busy_scope>(*this);
    if (m_owner)
        m_owner->run_job(*this);
    else {
        run();
        done();
    }
}

void ssl_io::run() {
    if (m_state == ssl_st_job_keys) {
        bytes r(m_dh.group.p.num_bytes(), '\0');
        random_bytes(r.data(), r.size());
        m_x.from_bytes(r);
        // run() sends no alert itself, so failures are carried as zero numbers, which
        // derive_keys() tests for.
        if (!dh_public(m_dh.group, m_x, m_own_public))
            m_own_public = bignum();
    } else if (m_state != ssl_st_job_offered) {
        return;
    }
    if (!dh_agree(m_dh.group, m_x, m_dh.ys, m_z))
        m_z = bignum();
    m_state = ssl_st_job_ran;
}

void ssl_io::done() {
    // Taken before m_job_busy is released, so the channel is held without a gap.
    busy_scope busy(*this);
    m_job_busy.reset();
    if (m_state == ssl_st_job_ran) {
        if (!derive_keys())
            return;
        m_state = ssl_st_await_hello_done;
        // Messages already cut out of records come before the records still in m_in, which keeps
        // the stream in order. If the job ran inline, record_loop() returns at once and the outer
        // loop goes on.
        handshake_messages();
        record_loop();
    } else if (!final_state()) {
        send_alert(ssl_alert_internal_error);
    }
}

bool ssl_io::derive_keys() {
    if (m_z.is_zero() || m_own_public.is_zero()) {
        send_alert(ssl_alert_internal_error);
        return false;
    }
    ssl_keys k;
    if (!ssl_derive_keys(m_z.to_bytes(), m_client_random, m_server_random, k)) {
        send_alert(ssl_alert_internal_error);
        return false;
    }
    m_master = std::move(k.master);
    m_tx_pending = std::move(k.client_write);
    m_rx_pending = std::move(k.server_write);
    m_extra = std::move(k.extra);
    return true;
}

void ssl_io::on_server_hello_done(std::string_view body) {
    if (m_state != ssl_st_await_hello_done || !body.empty())
        return send_alert(ssl_alert_illegal_parameter);
    bytes yc = m_own_public.to_bytes();
    if (yc.size() > ssl_max_prime_bytes)
        return send_alert(ssl_alert_internal_error);
    queue_handshake(ssl_hs_client_key_exchange, ssl_client_key_exchange_body(yc));
    // The key exchange has to be sealed before m_tx is set, as it and the ChangeCipherSpec travel
    // in plaintext; the Finished that follows is the first encrypted record.
    if (!seal_handshake())
        return;
    log_printf("ssl: change_tx_cipher_spec\n");
    bytes ccs(ssl_record_header, '\0');
    ccs.push_back(1);
    if (!seal(ssl_ct_change_cipher_spec, std::move(ccs)))
        return;
    m_tx = std::move(m_tx_pending);
    bytes md5(16, '\0'), sha1(20, '\0');
    // Taken before the client's own Finished is queued, because its verify data covers only
    // earlier messages. Queueing then adds it to the running hashes, where the server's Finished
    // expects it.
    m_md5->final(reinterpret_cast<uint8_t*>(md5.data()));
    m_sha1->final(reinterpret_cast<uint8_t*>(sha1.data()));
    bytes verify = ssl_finished(m_master, true, md5, sha1);
    if (verify.empty())
        return send_alert(ssl_alert_internal_error);
    queue_handshake(ssl_hs_finished, verify);
    if (flush())
        m_state = ssl_st_flight_sent;
}

void ssl_io::on_change_cipher_spec() {
    if (m_state != ssl_st_flight_sent)
        return send_alert(ssl_alert_unexpected_message);
    log_printf("ssl: change cipher spec\n");
    log_printf("ssl: change_rx_cipher_spec\n");
    m_rx = std::move(m_rx_pending);
    m_state = ssl_st_await_finished;
}

void ssl_io::on_finished(std::string_view body) {
    if (m_state != ssl_st_await_finished || body.size() != ssl_verify_bytes)
        return send_alert(ssl_alert_illegal_parameter);
    bytes expected = ssl_finished(m_master, false, m_md5_snap, m_sha1_snap);
    if (expected.empty())
        return send_alert(ssl_alert_internal_error);
    if (CRYPTO_memcmp(expected.data(), body.data(), ssl_verify_bytes) != 0)
        return send_alert(ssl_alert_decrypt_error);
    if (!m_traffic)
        return fail_with("report_traffic_hash()", 0);
    bytes digest(20, '\0');
    m_traffic->final(reinterpret_cast<uint8_t*>(digest.data()));
    m_traffic.reset();
    bytes extra = std::move(m_extra);
    discard_handshake();
    const uint32_t before = m_state;
    if (m_owner)
        m_owner->on_traffic_hash(digest, extra);
    if (m_state != before)
        return; // the owner closed or failed the channel
    // Set before on_ready(), since write() returns 0 in any other state.
    m_state = ssl_st_established;
    if (upper())
        upper()->on_ready();
}

void ssl_io::discard_handshake() {
    m_client_random.clear();
    m_server_random.clear();
    m_dh = ssl_dh_offer{};
    m_x = bignum();
    m_own_public = bignum();
    m_z = bignum();
    // clear() alone would leave the master secret's bytes in memory, and a plain overwrite could
    // be optimised away.
    OPENSSL_cleanse(m_master.data(), m_master.size());
    m_master.clear();
    m_md5.reset();
    m_sha1.reset();
    m_md5_snap.clear();
    m_sha1_snap.clear();
}

} // namespace tv
