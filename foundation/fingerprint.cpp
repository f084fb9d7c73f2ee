// The machine fingerprint's layout and digests.
#include "foundation/fingerprint.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace tv {

namespace {

// One MD5 computation over several pieces.
class md5 {
public:
    // A failed allocation or init leaves m_ok false, and each later step short-circuits on it, so
    // a null context is never used and callers need to check only final().
    md5() : m_ctx(EVP_MD_CTX_new()) {
        m_ok = m_ctx != nullptr && EVP_DigestInit_ex(m_ctx.get(), EVP_md5(), nullptr) == 1;
    }
    bool ok() const { return m_ok; }
    void update(std::string_view s) {
        m_ok = m_ok && EVP_DigestUpdate(m_ctx.get(), s.data(), s.size()) == 1;
    }
    void update_u32_le(uint32_t v) {
        // The shifts put the low byte first on any host: 0x00010203 is hashed as 03 02 01 00.
        char le[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                      static_cast<char>(v >> 24)};
        update(std::string_view(le, 4));
    }
    // The 16-byte digest; false when any step failed.
    bool final(bytes& out) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        m_ok = m_ok && EVP_DigestFinal_ex(m_ctx.get(), d, &n) == 1 && n == 16;
        if (m_ok)
            out.assign(reinterpret_cast<char*>(d), n);
        return m_ok;
    }

private:
    struct ctx_free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, ctx_free> m_ctx;
    bool m_ok = false;
};

// Safety bound on the source loops: a source that never says "no more" cannot hang the build.
constexpr int max_items = 64;

} // namespace

bool is_real_mac(const mac_address& m) {
    switch (m[0]) {
    case 0x00:
    case 0x02:
    case 0x08:
    case 0x10:
    case 0x11:
    case 0xAA:
    case 0xAC:
        break;
    default:
        return false;
    }
    if (m[0] == 0x00 && m[1] == 0xFF)
        return false;
    if (m[0] == 0x00 && ((m[1] == 0x03 && m[2] == 0x80) || (m[1] == 0xA0 && m[2] == 0x90) ||
                         (m[1] == 0x53 && m[2] == 0x45)))
        return false;
    if (m[0] == 0x02 && m[1] == 0x00 && m[2] == 0x54 && m[3] == 0x55 && m[4] == 0x4E)
        return false;
    // Equal last three bytes are refused: 00:1B:21:07:07:07 passes the checks above and fails
    // here.
    if (m[3] == m[4] && m[4] == m[5])
        return false;
    if (m[2] == 0xD5 && m[3] == 0xFF && m[4] == 0xFF)
        return false;
    if (m[1] == 0 && m[2] == 0 && m[3] == 0)
        return false;
    // The last byte does not matter here: 00:1B:21:00:00:05 is refused too.
    if (m[3] == 0 && m[4] == 0)
        return false;
    return true;
}

bool build_machine_id(bytes& out, machine_sources& src) {
    count_form_scope form(true); // the layout uses the normal count form, whatever was set
    out.clear();
    put_u32(out, 2);

    md5 cpu;
    uint32_t signature = 0, mib = 0;
    std::string vendor;
    // A source that reports nothing adds no bytes, but the digest is still made and written, so
    // the layout keeps its blob.
    if (src.cpu_info(signature, vendor)) {
        cpu.update_u32_le(signature);
        // Cut or zero-padded to 12 bytes, so that the memory size, when present, follows at byte
        // 16 (4 + 12).
        vendor.resize(12, '\0');
        cpu.update(vendor);
    }
    if (src.memory_mib(mib))
        cpu.update_u32_le(mib);
    bytes d;
    // On this and later failures out is left partly built; the caller must not use it.
    if (!cpu.final(d))
        return false;
    put_blob(out, d);

    std::vector<bytes> disks;
    for (int drive = 0; drive < max_items; ++drive) {
        std::string serial, model;
        if (!src.disk_identity(drive, serial, model))
            break;
        // Fixed widths keep the two fields apart: serial "AB" with model "C" hashes differently
        // from "A" with "BC".
        serial.resize(20, ' ');
        model.resize(40, ' ');
        md5 h;
        h.update(serial);
        h.update(model);
        if (!h.final(d))
            return false;
        disks.push_back(d);
    }
    put_str_list(out, disks);

    std::vector<bytes> cards;
    for (int i = 0; i < max_items; ++i) {
        mac_address mac{};
        if (!src.nth_mac(i, mac))
            break;
        // A refused address is skipped without ending the scan, yet uses up one of the max_items
        // indexes.
        if (!is_real_mac(mac))
            continue;
        md5 h;
        h.update(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
        if (!h.final(d))
            return false;
        cards.push_back(d);
    }
    // Digests stay in the order the source gave them, so the same cards in another order give a
    // different id.
    put_str_list(out, cards);

    md5 sys;
    std::string id;
    if (src.windows_product_id(id))
        sys.update(id);
    if (!sys.final(d))
        return false;
    put_blob(out, d);
    return true;
}

bool build_machine_id(bytes& out) { return build_machine_id(out, system_sources()); }

} // namespace tv
