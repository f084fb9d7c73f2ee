// Requests to manage a client's account, as the server's web side puts them: someone (a user name
// and an e-mail address) asks to manage the Tervane of the client with that identity. Each request
// is told to the client in a system message of kind 2, at once and at every later login, until the
// client answers with message 36 naming the user. Kept by the mediator under its lock.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <vector>

namespace tv::med {

struct manage_request {
    uint32_t identity = 0;
    bytes user;
    bytes email;
};

struct manage_answer {
    uint32_t identity = 0;
    bytes user;
    uint8_t answer = 0; // 1: granted
    bool operator==(const manage_answer&) const = default;
};

class manage_book {
public:
    // The system message that tells the client of the request.
    static bytes message(const manage_request& r);

    // A second request of the same user to the same client takes the place of the first.
    void add(manage_request r);
    std::vector<manage_request> waiting_for(uint32_t identity) const;
    // The client's answer; false (and nothing kept) when no request of that user waits for it.
    bool answer(uint32_t identity, const bytes& user, uint8_t answer);
    const std::vector<manage_answer>& answers() const { return m_answers; }

private:
    std::vector<manage_request> m_waiting;
    std::vector<manage_answer> m_answers;
};

} // namespace tv::med
