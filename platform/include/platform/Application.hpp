// SPDX-License-Identifier: MIT
// The application object: launch, the event loop, re-open and orderly
// termination.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// What the application tells its delegate, on the main thread.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationWillFinishLaunching() {}
    virtual void applicationDidFinishLaunching() {}
    // A second launch of the program while this one runs.
    virtual bool applicationShouldHandleReopen(bool /*hasVisibleWindows*/) { return true; }
    virtual void applicationWillTerminate() {}
};

// Four-character codes of the launch event, read as big-endian numbers.
inline constexpr uint32_t eventOpenApplication = 0x6F617070;  // 'oapp'
inline constexpr uint32_t keywordPropData = 0x70726474;       // 'prdt'
inline constexpr uint32_t launchedAsLogInItem = 0x6C676974;   // 'lgit'

// The event that launched the process: an open-application event whose
// property tells a launch by the session's autostart.
struct LaunchEvent {
    uint32_t eventID = eventOpenApplication;
    std::optional<uint32_t> propData;  // the enumerated value under 'prdt', if any
};

class Application {
public:
    // Created on first use; reads how the process was launched before the
    // toolkit can consume it.
    static Application& shared();

    void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
    ApplicationDelegate* delegate() const { return delegate_; }

    // No ordinary window, no taskbar entry.
    bool setActivationPolicyAccessory();

    // Runs as an instance of its own, never handing over to (or receiving
    // from) another running one.
    void setOwnInstance(bool own) { ownInstance_ = own; }

    // Started by the session bus, as its service file for the desktop
    // entry says (`kivora --gapplication-service`): nothing is launched
    // until an activation or one of the entry's actions asks for it, and the
    // entry's 終了 then ends the process quietly.
    void setService(bool service) { service_ = service; }

    // Runs the event loop until orderly termination; the process's exit
    // status. Without a display, says so and returns non-zero at once.
    int run();

    // Orderly termination: the delegate hears applicationWillTerminate, then
    // the loop ends and run() returns `status`.
    void terminate(int status = 0);

    // Brings the application's windows to the front, without taking the
    // keyboard focus from the person's window.
    void activateIgnoringOtherApps();

    // The launcher says that the session's autostart launched us (Kivora's
    // own autostart entry runs `kivora --autostart`): the launch event then
    // tells a login launch, as DESKTOP_AUTOSTART_ID does where it is set.
    // A login launch that finds an instance running leaves it alone: it is
    // never a re-open.
    void noteLaunchedAsLogInItem();

    std::optional<LaunchEvent> currentLaunchEvent() const { return launchEvent_; }

private:
    Application();
    ApplicationDelegate* delegate_ = nullptr;
    bool ownInstance_ = false;
    int exitStatus_ = 0;
    bool service_ = false;
    std::optional<LaunchEvent> launchEvent_;
};

}  // namespace platform
