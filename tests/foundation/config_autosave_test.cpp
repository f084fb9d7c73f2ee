// The deferred save on loop 0: only while requested, at most once every two seconds.
#include "foundation/config_autosave.h"
#include "tests/foundation/config_fixture.h"
#include "tests/support/test_clock.h"

namespace tv::test {
namespace {

class config_autosave_test : public config_fixture {
protected:
    void SetUp() override {
        config_fixture::SetUp();
        fdl_init();
    }
    void TearDown() override {
        fdl_set_saver(nullptr);
        config_fixture::TearDown();
    }
    // Changes a saved value and asks for a save; true when the round wrote it to the file.
    bool round_saves(config& c, const std::string& nick, bool request = true) {
        c.nickname = nick;
        if (request)
            c.request_save();
        EXPECT_TRUE(fdl_gui_round());
        return read_text(at("tervane.ini")).find("Nickname             " + nick + "\n") !=
               std::string::npos;
    }
};

TEST_F(config_autosave_test, saves_while_requested_at_most_every_two_seconds) {
    test_clock clock(5000000);
    auto c = load();
    c->identity = 0x05000001;
    config_autosave saver(*c);
    fdl_set_saver(&saver);

    EXPECT_FALSE(round_saves(*c, "nobody-asked", false));
    EXPECT_TRUE(round_saves(*c, "first"));
    EXPECT_FALSE(c->save_requested);
    EXPECT_FALSE(round_saves(*c, "too-soon"));
    clock.advance(1999);
    EXPECT_FALSE(round_saves(*c, "still-too-soon"));
    EXPECT_TRUE(c->save_requested);
    clock.advance(1);
    EXPECT_TRUE(round_saves(*c, "second"));
    clock.advance(60000);
    EXPECT_FALSE(round_saves(*c, "not-requested", false));
}

TEST_F(config_autosave_test, a_configuration_that_is_not_loaded_is_never_saved) {
    test_clock clock(9000000);
    auto c = make();
    config_autosave saver(*c);
    fdl_set_saver(&saver);
    c->request_save();
    EXPECT_TRUE(fdl_gui_round());
    EXPECT_FALSE(exists(at("tervane.ini")));
}

} // namespace
} // namespace tv::test
