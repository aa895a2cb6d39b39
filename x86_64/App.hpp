// SPDX-License-Identifier: MIT
// The application controller of the tray mode: the cleaning lifecycle, the
// menu and its preferences, the launch, the permission flow and the curtains.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Application.hpp"
#include "platform/Defaults.hpp"
#include "platform/StatusItem.hpp"
#include "platform/Timer.hpp"
#include "Curtain.hpp"
#include "InputLock.hpp"

class App : public platform::ApplicationDelegate, public std::enable_shared_from_this<App> {
public:
    App();

    // Launch and quit.
    void applicationWillFinishLaunching() override;
    void applicationDidFinishLaunching() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    void applicationWillTerminate() override;

    // A cleaning.
    void start();
    void tick();
    void stop(const std::string& reason);
    void rebuildCurtains();

    // The menu.
    void buildMenu();
    void startItem();
    void pick(const platform::MenuItem& item);
    void toggleAuto();
    void openPrivacy();
    void askTrust();

    int64_t duration() const;
    bool autoStart() const;

    Blocker blocker;
    Watchdog watchdog;
    std::optional<platform::StatusItem> status;
    std::vector<std::unique_ptr<CurtainWindow>> windows;
    std::optional<platform::Timer> ui;
    // On the boot-time clock: a step of the wall clock must move neither the
    // countdown nor the end, and a suspend counts as time passed.
    double deadline;
    bool cleaning;
    // A start is being made: another one meanwhile does nothing, as one
    // during a cleaning does.
    bool starting;
    uint32_t assertion;
    std::optional<platform::Timer> waitTrust;
    std::optional<int64_t> testSeconds;
    bool loginLaunch;
    platform::UserDefaults d;
};

// How long the permission poll waits for a grant, and how often it looks.
inline constexpr double trustPollSeconds = 1.0;
inline constexpr double trustPollLimit = 120.0;
// The per-frame timer of a cleaning.
inline constexpr double frameInterval = 0.03333333333333333;
