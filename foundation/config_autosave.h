// The deferred save of the configuration, run by loop 0's user-interface round.
#pragma once

#include "foundation/config.h"
#include "foundation/fdl.h"

namespace tv {

// Hands loop 0 the configuration to save once it is loaded and a save is requested; the round saves
// at most once every 2000 ms. Owned by the start-up code, installed with fdl_set_saver; loop 0.
class config_autosave final : public deferred_saver {
public:
    explicit config_autosave(config& c) : m_cfg(c) {}
    bool save_requested() override { return m_cfg.loaded && m_cfg.save_requested; }
    void save() override { m_cfg.save(); }

private:
    config& m_cfg;
};

} // namespace tv
