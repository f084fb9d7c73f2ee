// Shared set-up of the configuration tests: a private folder pair, fake key pairs, a memory
// registry.
#pragma once

#include "foundation/config.h"
#include "tests/support/memory_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace tv::test {

// A public key record: kind 0, a modulus made from the seed, exponent 65537.
inline bytes make_public_record(uint8_t seed, bool compact = true, size_t modulus_bytes = 128) {
    count_form_scope form(compact);
    bytes n(modulus_bytes, static_cast<char>(seed));
    n[0] = static_cast<char>(0xC0 | seed);
    bytes r;
    put_u8(r, 0);
    put_blob(r, n);
    put_blob(r, bytes("\x01\x00\x01", 3));
    return r;
}

// The private record that belongs to make_public_record(seed): same modulus.
inline bytes make_private_record(uint8_t seed) {
    bytes n(128, static_cast<char>(seed));
    n[0] = static_cast<char>(0xC0 | seed);
    bytes r;
    put_u8(r, 1);
    put_blob(r, n);
    for (int i = 1; i < 7; ++i)
        put_blob(r, bytes(i < 2 ? 128 : 64, static_cast<char>(seed + i)));
    return r;
}

// Hands out a new pair on every call; counts the calls.
class fake_key_source final : public key_pair_source {
public:
    bool generate(bytes& pub, bytes& pri) override {
        ++calls;
        if (fail)
            return false;
        pub = make_public_record(static_cast<uint8_t>(0x10 + calls));
        pri = make_private_record(static_cast<uint8_t>(0x10 + calls));
        return true;
    }
    int calls = 0;
    bool fail = false;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

class config_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/tv-config-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        etc = root + "/etc/Tervane";
        prog = root + "/prog";
        std::filesystem::create_directories(prog);
        write_text(prog + "/tervane.key", make_public_record(0x55, false, 256));
        routed_tunneling = false;
        keys = fake_key_source{};
        reg = memory_registry{};
    }
    void TearDown() override { std::filesystem::remove_all(root); }

public:
    std::unique_ptr<config> make() {
        auto c = std::make_unique<config>();
        c->program_folder = prog;
        c->config_folder = etc;
        c->key_source = &keys;
        c->registry = &reg;
        return c;
    }

    // A configuration loaded from the folder as it is now.
    std::unique_ptr<config> load(bool expect_ok = true) {
        auto c = make();
        EXPECT_EQ(c->init(), expect_ok);
        return c;
    }

    std::string at(const std::string& name) const { return etc + "/" + name; }

    std::string root, etc, prog;
    memory_registry reg;
    fake_key_source keys;
};

} // namespace tv::test
