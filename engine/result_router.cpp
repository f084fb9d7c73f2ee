// The requests waiting for an answer code and the listeners that asked for them.
#include "engine/result_router.h"

#include "foundation/log.h"

#include <algorithm>

namespace tv {

void result_router::set_listener(result_cb* cb) {
    // Null becomes the no-op listener here, so m_cb can be called without a null check.
    result_cb* next = cb != nullptr ? cb : &no_result_cb();
    if (next == m_cb)
        return;
    m_cb = next;
    // Requests already out keep the old number: one sent at turn 1 no longer matches once this
    // makes it 2.
    ++m_turn;
}

void result_router::sent(uint8_t kind, bool for_listener) {
    if (m_out.size() >= max_outstanding) {
        log_printf("%sno answer came to a request of kind %u, forgotten\n", m_prefix,
                   m_out.front().kind);
        m_out.pop_front();
    }
    // A request sent with no listener installed is nobody's either.
    const bool asked = for_listener && m_cb != &no_result_cb();
    // Turns start at 1 and only grow, so 0 never equals m_turn.
    m_out.push_back({kind, asked ? m_turn : 0});
}

void result_router::clear() {
    const uint64_t turn = m_turn;
    const bool mine = std::any_of(m_out.begin(), m_out.end(),
                                  [turn](const request& r) { return r.asker == turn; });
    // Emptied before the callback, so requests the listener sends from inside it stay queued.
    m_out.clear();
    // Last: the listener may install another one.
    if (mine)
        m_cb->on_no_answer();
}

void result_router::answered(uint8_t kind, uint8_t code, uint64_t now_ms) {
    // The search runs from the oldest: with kinds 3, 5, 3 out, an answer of kind 5 takes the
    // second.
    auto it = std::find_if(m_out.begin(), m_out.end(),
                           [kind](const request& r) { return r.kind == kind; });
    if (it == m_out.end()) {
        if (auto v = m_log_drop.allow(now_ms)) {
            log_printf("%sanswer %u of kind %u to no request, dropped\n", m_prefix, code, kind);
            log_held(m_prefix, v.held);
        }
        return;
    }
    const uint64_t asker = it->asker;
    // Erased even when its asker is gone, or the next answer of this kind would match this stale
    // request.
    m_out.erase(it);
    if (asker != m_turn) {
        if (auto v = m_log_drop.allow(now_ms)) {
            log_printf("%sanswer %u of kind %u: %s, dropped\n", m_prefix, code, kind,
                       asker == 0 ? "asked by no listener" : "its listener is gone");
            log_held(m_prefix, v.held);
        }
        return;
    }
    m_cb->on_result(code);
}

} // namespace tv
