/*
 * Puts the built programs first on PATH for each test, opens a chain where one is wanted, and
 * undoes both afterwards in reverse order.
 */
#include "render_kit.h"

#include "testkit.h"

#include <cstdlib>

void RenderPathTest::SetUp() {
    if (QUORVST_EMULATOR[0] != 0)
        GTEST_SKIP() << "the services run under the emulator through quorvst-process";
    const char* path = getenv("PATH");
    oldPath = path ? path : "/usr/bin:/bin";
    setenv("PATH", (std::string(QUORVST_BINARY_DIR) + "/src:" + oldPath).c_str(), 1);
}

void RenderPathTest::TearDown() {
    unsetenv("QVFIX");
    if (!oldPath.empty())
        setenv("PATH", oldPath.c_str(), 1);
}

void RenderChainTest::SetUp() {
    RenderPathTest::SetUp();
    // GTEST_SKIP leaves only the base SetUp, so this one must stop itself.
    if (IsSkipped())
        return;
    render = quorvstRenderNew();
    ASSERT_NE(render, nullptr);
}

void RenderChainTest::TearDown() {
    if (render)
        quorvstRenderDelete(render);
    RenderPathTest::TearDown();
}
