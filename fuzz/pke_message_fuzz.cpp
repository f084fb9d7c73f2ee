// Fuzzes the key-exchange message handlers: the body as an I1 or I3 for a responder and as an R2
// for an initiator waiting for it.
#include "engine/pke.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Answers the key exchange's callbacks from one RSA key pair: the public half is returned for any
// peer id and the private half signs, so a signature made here verifies under the key given for
// the other end.
struct host : tv::pke_host {
    tv::dh_group group;
    tv::rsa_public_key pub;
    tv::rsa_private_key priv;
    host() {
        if (!tv::rsa_generate(512, 65537, pub, priv))
            std::abort();
    }
    void pke_queue(tv::peer&, tv::bytes, bool) override {}
    const tv::rsa_public_key* pke_peer_key(uint32_t) override { return &pub; }
    void pke_request_key(uint32_t) override {}
    bool pke_sign(std::string_view d, tv::bytes& sig) override {
        return tv::rsa_sign(priv, d, sig);
    }
    const tv::dh_group& pke_group() override { return group; }
    void pke_refresh(tv::peer&) override {}
    void pke_send_bits(tv::peer&) override {}
    tv::tap_lock lock;
    tv::tap_lock& pke_table_lock() override { return lock; }
    // Points at a local of the running input while the host outlives it, so it has to be cleared
    // before that input returns.
    tv::peer* current = nullptr; // the one peer record of a run
    tv::peer* pke_find_peer(uint32_t id) override {
        return current && current->id == id ? current : nullptr;
    }
};

// Gives the peer an id, keys and both SPIs before starting the exchange. The two calls mirror the
// SPIs: 3 and 5 for the responder, 5 and 3 for the initiator.
void start(host& h, tv::pke& kx, tv::peer& p, uint32_t local, uint32_t remote) {
    p.id = 0x05010001;
    p.state = tv::ps_direct;
    p.primary_sa = std::make_unique<tv::sa>(h.group, false);
    p.primary_sa->set_keys(tv::bytes(60, 'k'));
    p.primary_sa->set_local_spi(local);
    p.primary_sa->set_remote_spi(remote);
    kx.start(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the RSA pair is generated once per process, not per input.
    static host h;
    tv::pke kx(h);
    std::string_view body(reinterpret_cast<const char*>(data), size);
    tv::peer responder;
    h.current = &responder;
    start(h, kx, responder, 3, 5);
    kx.receive(responder, body);
    tv::peer initiator;
    h.current = &initiator;
    start(h, kx, initiator, 5, 3);
    kx.receive(initiator, body);
    // Whatever the body held, the initiator must end at step 1 or 2.
    if (initiator.pke_step != 1 && initiator.pke_step != 2)
        std::abort();
    h.current = nullptr;
    return 0;
}
