// The client's side against the real tool: the calls the engine makes through adapter_tool (set
// the address that stands for the own virtual address, enable, disable, bind) on an installed
// adapter in a fresh network namespace.
#include <gtest/gtest.h>

#include "engine/adapter_tool.h"
#include "tests/adaptctl/adaptctl_env.h"

namespace tv {
namespace {

using namespace tv::test;

TEST(engine_adapter_tool, enable_sets_the_address_and_brings_the_adapter_up) {
    std::string why = adaptctl_env_unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    adaptctl_env env;
    ASSERT_TRUE(env.ok());
    std::ofstream(env.path("tervane.inf")) << "# adapter description\n";
    ASSERT_EQ(env.run({"lumbrick", "install", env.path("tervane.inf").string()}), 0);

    // The calling thread is in the namespace; the tool it starts inherits it and TERVANE_ROOT.
    adapter_tool tool(tool_bin());
    const uint32_t own = 0x05010203; // 5.1.2.3
    ASSERT_TRUE(tool.enable(own));
    auto links = env.links();
    EXPECT_EQ(links["tervane0"].mac, "7a:79:05:01:02:03");
    EXPECT_TRUE(links["tervane0"].up);

    ASSERT_TRUE(tool.disable());
    EXPECT_FALSE(env.links()["tervane0"].up);

    // The tool has no protocol bindings: the usage code, which the engine counts as a failure.
    int code = -1;
    ASSERT_TRUE(tool.run({"bind", "ms_server"}, code));
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(tool.bind_protocols(true));

    // Without an adapter the engine's enable fails.
    ASSERT_EQ(env.run({"lumbrick", "remove"}), 0);
    EXPECT_FALSE(tool.enable(own));
}

} // namespace
} // namespace tv
