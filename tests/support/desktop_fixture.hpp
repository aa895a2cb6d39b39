// SPDX-License-Identifier: MIT
// A test of the tray application with a preference folder of its own,
// auto-start off unless the test writes otherwise.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <filesystem>

#include "desktop_client.hpp"

class DesktopTest : public testing::Test {
protected:
    void SetUp() override {
        XInitThreads();
        dir = std::filesystem::temp_directory_path() /
              ("kivora-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        writePreferences("[Kivora]\nautoStart=false\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};
