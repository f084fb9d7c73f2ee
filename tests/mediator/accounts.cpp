// The test mediation server's accounts and their optional file.
#include "tests/mediator/accounts.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tv::med {

namespace {
// Keeps the enrolled accounts in a map keyed by identity, hands out new identities, and turns the
// whole map into one binary file and back. The encoder and decoder must walk the fields in the
// same order, because a record carries no field names. The online flag is not written, so loaded
// accounts start offline. Loading and put both push the next identity past the ones they bring in.
constexpr uint32_t file_magic = 0x54564d41; // "TVMA"
}

account& account_store::enrol(account a) {
    // Host parts ending in .0 or .255 are skipped: some stacks treat them as broadcast-like.
    while (m_accounts.count(m_next) || (m_next & 0xff) == 0 || (m_next & 0xff) == 0xff ||
           m_next == 0x05000001 || m_next >= 0x05ffffff)
        m_next = m_next >= 0x05fffffe ? 0x05010001 : m_next + 1;
    // Here m_next is free and allowed: after 0x050100fe the loop steps over 0x050100ff and
    // 0x05010100 and stops at 0x05010101.
    a.identity = m_next++;
    auto& slot = m_accounts[a.identity];
    slot = std::move(a);
    return slot;
}

void account_store::put(account a) {
    if (a.identity >= m_next)
        m_next = a.identity + 1;
    uint32_t id = a.identity;
    m_accounts[id] = std::move(a);
}

account* account_store::find(uint32_t identity) {
    auto it = m_accounts.find(identity);
    return it == m_accounts.end() ? nullptr : &it->second;
}

bytes encode_accounts(const std::map<uint32_t, account>& accounts) {
    bytes out;
    put_u32(out, file_magic);
    put_count(out, static_cast<uint32_t>(accounts.size()));
    for (const auto& [id, a] : accounts) {
        put_u32(out, id);
        put_blob(out, a.public_record);
        put_blob(out, a.modulus);
        put_blob(out, a.exponent);
        put_blob(out, a.nickname);
        put_blob(out, a.build_tag);
        put_blob(out, a.machine_fp);
        put_blob(out, a.psk);
        put_u32(out, a.bits);
        put_blob(out, a.status);
    }
    return out;
}

// Accepts only a complete image: a wrong magic, a zero or repeated identity, or bytes left after
// the last record throw parser::err.
std::map<uint32_t, account> decode_accounts(std::string_view data) {
    msg_reader r(data);
    if (get_u32(r) != file_magic)
        throw parser::err{};
    uint32_t n = get_count(r);
    std::map<uint32_t, account> out;
    for (uint32_t i = 0; i < n; ++i) {
        account a;
        a.identity = get_u32(r);
        get_blob(r, a.public_record);
        get_blob(r, a.modulus);
        get_blob(r, a.exponent);
        get_blob(r, a.nickname);
        get_blob(r, a.build_tag);
        get_blob(r, a.machine_fp);
        get_blob(r, a.psk);
        a.bits = get_u32(r);
        get_blob(r, a.status);
        if (a.identity == 0 || out.count(a.identity))
            throw parser::err{};
        out[a.identity] = std::move(a);
    }
    if (!r.at_end())
        throw parser::err{};
    return out;
}

bool account_store::load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::stringstream ss;
    ss << f.rdbuf();
    try {
        // The map is assigned only once decoding has succeeded, so a malformed file leaves the
        // current accounts as they were.
        m_accounts = decode_accounts(ss.str());
    } catch (const parser::err&) {
        return false;
    }
    for (const auto& [id, a] : m_accounts)
        if (id >= m_next)
            m_next = id + 1;
    return true;
}

// Writes a sibling file and renames it over the real one, so a failed write leaves the previous
// file in place. The inner block closes the stream before the rename.
bool account_store::save(const std::string& path) const {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f)
            return false;
        auto data = encode_accounts(m_accounts);
        f.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!f.flush())
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace tv::med
