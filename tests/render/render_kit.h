// What the render library tests share: this tree's services found on PATH for the test's
// length, and a chain opened and closed around each test.
#pragma once

#include "render/render.h"

#include <gtest/gtest.h>

#include <string>

/// Puts this tree's programs first on PATH; skips where the services run under the emulator.
class RenderPathTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string oldPath;
};

/// The same with a new chain in render.
class RenderChainTest : public RenderPathTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    QuorvstRender* render = nullptr;
};
