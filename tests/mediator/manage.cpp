// Account-management requests of the test server (see manage.h).
#include "tests/mediator/manage.h"

#include <algorithm>

namespace tv::med {

namespace {

// Builds the system message that puts a request to a client, and keeps the requests and the
// answers to them. A request waits under its identity and user together; an answer takes it off
// the waiting list and is recorded in its place.
constexpr uint8_t m_system = 23, kind_manage = 2;

} // namespace

bytes manage_book::message(const manage_request& r) {
    bytes m(1, static_cast<char>(m_system));
    put_u8(m, kind_manage);
    put_blob(m, r.user);
    put_blob(m, r.email);
    return m;
}

void manage_book::add(manage_request r) {
    for (manage_request& w : m_waiting)
        if (w.identity == r.identity && w.user == r.user) {
            // Overwriting in place keeps the request's position in the order that waiting_for
            // returns; only the e-mail address can differ.
            w = std::move(r);
            return;
        }
    m_waiting.push_back(std::move(r));
}

std::vector<manage_request> manage_book::waiting_for(uint32_t identity) const {
    std::vector<manage_request> out;
    for (const manage_request& r : m_waiting)
        if (r.identity == identity)
            out.push_back(r);
    return out;
}

bool manage_book::answer(uint32_t identity, const bytes& user, uint8_t answer) {
    const auto it = std::find_if(m_waiting.begin(), m_waiting.end(), [&](const manage_request& r) {
        return r.identity == identity && r.user == user;
    });
    if (it == m_waiting.end())
        return false;
    m_waiting.erase(it);
    m_answers.push_back({identity, user, answer});
    return true;
}

} // namespace tv::med
