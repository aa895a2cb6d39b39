// SPDX-License-Identifier: MIT
#include "App.hpp"

#include "platform/Accessibility.hpp"
#include "platform/Alert.hpp"
#include "platform/Clock.hpp"
#include "platform/EventTap.hpp"
#include "platform/Feedback.hpp"
#include "platform/Permission.hpp"
#include "platform/Power.hpp"
#include "platform/Translation.hpp"
#include "platform/Window.hpp"
#include "Core.hpp"
#include "Icon.hpp"

App::App()
    : blocker(),
      watchdog(),
      status(),
      windows(),
      ui(),
      deadline(platform::systemUptime()),
      cleaning(false),
      starting(false),
      assertion(0),
      waitTrust(),
      testSeconds(),
      loginLaunch(false),
      d(platform::UserDefaults::standard()) {}

void App::start() {
    if (cleaning || starting) return;
    // Until this start has returned, whichever way.
    starting = true;
    struct Made {
        bool& starting;
        ~Made() { starting = false; }
    } made{starting};
    if (!platform::isProcessTrusted()) {
        askTrust();
        return;
    }
    // The first frame comes right after the input is taken, and the first
    // text drawn loads the fonts (seconds, with a cold font cache): one
    // frame drawn offscreen before the first lock keeps that load out of
    // the lock, whose heartbeats run on this loop, and out of its length.
    static const bool fontsLoaded = [] {
        std::optional<platform::BitmapContext> warm = platform::BitmapContext::create(320, 240);
        if (warm) CurtainLook::draw(warm->context(), 320, 240, 0, 0);
        return true;
    }();
    (void)fontsLoaded;
    // The length is read, and the watchdog and the guard armed, before the
    // input is taken: a preference file on a stalled network home can then
    // delay a cleaning but never hold the input without a bound.
    int64_t seconds = testSeconds ? std::min(std::max(*testSeconds, int64_t{1}), Core::maxDuration)
                                  : Core::clamp(d.integerForKey("duration"));
    deadline = platform::systemUptime() + static_cast<double>(seconds);
    Watchdog::Arming arming = watchdog.arm(static_cast<double>(seconds) + Core::watchdogGrace);
    if (!blocker.start(platform::TapOptions{.deadline = deadline})) {
        watchdog.disarm(arming);
        platform::logLine("Kivora: 入力の口を作れなかった");
        platform::beep();
        // The one cleaning it was started for cannot be had: it ends as a
        // failure, not as a second, idle tray.
        if (testSeconds) platform::Application::shared().terminate(1);
        return;
    }
    cleaning = true;
    assertion = platform::assertionCreateWithName(platform::assertionTypePreventUserIdleDisplaySleep,
                                                  platform::assertionLevelOn, "掃除中");
    rebuildCurtains();
    platform::Application::shared().activateIgnoringOtherApps();
    platform::cursorHide();
    std::weak_ptr<App> weak = weak_from_this();
    ui = platform::Timer::scheduled(frameInterval, true, [weak](platform::Timer&) {
        if (std::shared_ptr<App> self = weak.lock()) self->tick();
    });
    platform::logLine("Kivora: 開始 " + std::to_string(seconds) + "秒");
    // A person who cannot see the curtain hears what it says, once.
    std::string started = platform::format(
        platform::tr("ぽろりんかん: %sの掃除を始めました。キーボードとポインターは止まっています。"
                     "早く終えるには、ボタンを 3 秒押し続けてください。"),
        CurtainLook::spokenTime(seconds).c_str());
    if (!windows.empty()) {
        windows.front()->view().announce(started);
    } else {
        platform::announce(started);
    }
}

void App::tick() {
    double remaining = deadline - platform::systemUptime();
    double now = platform::systemUptime();
    Hold h = blocker.hold();
    for (const std::unique_ptr<CurtainWindow>& window : windows) {
        window->view().setRemain(remaining);
        window->view().setHold(h.progress(now));
    }
    if (h.done(now)) {
        stop("長押し");
    } else if (remaining <= 0) {
        stop("時間");
    } else if (blocker.lost()) {
        // Curtains over input that is free again would only pretend.
        stop("入力の口を失った");
    }
}

void App::stop(const std::string& reason) {
    if (!cleaning) return;
    blocker.stop();
    watchdog.disarm();
    if (ui) ui->invalidate();
    ui.reset();
    for (const std::unique_ptr<CurtainWindow>& window : windows) {
        window->orderOut();
        window->close();
    }
    windows.clear();
    platform::cursorUnhide();
    if (assertion != 0) {
        platform::assertionRelease(assertion);
        assertion = 0;
    }
    cleaning = false;
    platform::logLine("Kivora: 解除（" + reason + "）");
    // From the application: the curtains are gone.
    platform::announce(reason == "長押し"
                           ? platform::tr("ぽろりんかん: ボタンの長押しで、掃除を終えました。キーボードとポインターが戻りました。")
                           : platform::tr("ぽろりんかん: 時間になり、掃除を終えました。キーボードとポインターが戻りました。"));
    if (testSeconds) platform::Application::shared().terminate();
}

void App::rebuildCurtains() {
    if (!cleaning) return;
    for (const std::unique_ptr<CurtainWindow>& window : windows) {
        window->orderOut();
        window->close();
    }
    std::vector<std::unique_ptr<CurtainWindow>> fresh;
    for (const platform::Screen& screen : platform::Screen::screens()) fresh.push_back(std::make_unique<CurtainWindow>(screen));
    windows = std::move(fresh);
    for (const std::unique_ptr<CurtainWindow>& window : windows) {
        window->view().setRemain(deadline - platform::systemUptime());
        window->orderFrontRegardless();
    }
    if (!windows.empty() && windows.front()->canBecomeKey()) windows.front()->makeKeyWindow();
}

int64_t App::duration() const { return Core::clamp(d.integerForKey("duration")); }

bool App::autoStart() const { return d.booleanForKey("autoStart").value_or(true); }

void App::buildMenu() {
    platform::Menu menu;
    std::weak_ptr<App> weak = weak_from_this();
    auto to = [weak](void (App::*action)()) {
        return [weak, action](const platform::MenuItem&) {
            if (std::shared_ptr<App> self = weak.lock()) ((*self).*action)();
        };
    };
    menu.addItem(platform::tr("始める"), to(&App::startItem), "");
    menu.addSeparator();
    int64_t current = duration();
    for (int64_t entry : Core::durations) {
        platform::MenuItem& item = menu.addItem(platform::format(platform::trn("%lld分", entry / 60),
                                                                     static_cast<long long>(entry / 60)),
                                               [weak](const platform::MenuItem& chosen) {
            if (std::shared_ptr<App> self = weak.lock()) self->pick(chosen);
        }, "");
        item.tag = entry;
        item.state = entry == current ? 1 : 0;
    }
    menu.addSeparator();
    menu.addItem(platform::tr("開いたら始める"), to(&App::toggleAuto), "").state = autoStart() ? 1 : 0;
    if (!platform::isProcessTrusted()) menu.addItem(platform::tr("許可…"), to(&App::openPrivacy), "");
    menu.addSeparator();
    menu.addItem(platform::tr("終了"), [](const platform::MenuItem&) { platform::Application::shared().terminate(); }, "q");
    status->setMenu(menu);
}

void App::startItem() { start(); }

namespace {

// A choice that could not be stored is said where the person is: the menu
// it rebuilds from the store shows what is stored, not what was chosen.
void tellNotStored(const std::string& why) {
    platform::showAlert(platform::tr("選んだ設定を保存できませんでした"),
                        platform::tr("メニューの印は、保存されている設定のままです。") + std::string("\n") + why);
}

}  // namespace

void App::pick(const platform::MenuItem& item) {
    std::string why;
    if (!d.setInteger(item.tag, "duration", why)) tellNotStored(why);
    buildMenu();
}

void App::toggleAuto() {
    std::string why;
    if (!d.setBool(!autoStart(), "autoStart", why)) tellNotStored(why);
    buildMenu();
}

bool App::applicationShouldHandleReopen(bool) {
    start();
    return false;
}

void App::applicationWillFinishLaunching() {
    std::optional<platform::LaunchEvent> event = platform::Application::shared().currentLaunchEvent();
    loginLaunch = event && event->eventID == platform::eventOpenApplication && event->propData &&
                  *event->propData == platform::launchedAsLogInItem;
}

void App::applicationDidFinishLaunching() {
    status = platform::StatusItem::create(platform::squareStatusItemLength);
    if (status->hasButton()) status->setImage(AppIcon::menuImage());
    buildMenu();
    if (testSeconds) {
        start();
    } else if (Core::shouldAutoStart(autoStart(), loginLaunch, platform::systemUptime())) {
        start();
    }
    std::weak_ptr<App> weak = weak_from_this();
    platform::observeScreenChanges([weak] {
        if (std::shared_ptr<App> self = weak.lock()) self->rebuildCurtains();
    });
}

void App::askTrust() {
    platform::isProcessTrustedWithPrompt();
    if (waitTrust) waitTrust->invalidate();
    double limit = platform::wallClockNow() + trustPollLimit;
    std::weak_ptr<App> weak = weak_from_this();
    waitTrust = platform::Timer::scheduled(trustPollSeconds, true, [weak, limit](platform::Timer& timer) {
        std::shared_ptr<App> self = weak.lock();
        if (!self) {
            timer.invalidate();
        } else if (platform::isProcessTrusted()) {
            timer.invalidate();
            self->buildMenu();
            self->start();
        } else if (platform::wallClockNow() > limit) {
            timer.invalidate();
        }
    });
}

void App::openPrivacy() { platform::openURL(platform::helpPageURL()); }

void App::applicationWillTerminate() { blocker.stop(); }
