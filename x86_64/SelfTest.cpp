// SPDX-License-Identifier: MIT
#include "SelfTest.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <linux/input-event-codes.h>
#include <semaphore>
#include <set>

#include "platform/Clock.hpp"
#include "platform/Event.hpp"
#include "platform/EventTap.hpp"
#include "platform/Feedback.hpp"
#include "platform/Files.hpp"
#include "platform/Permission.hpp"
#include "platform/RunLoop.hpp"
#include "Core.hpp"
#include "Curtain.hpp"
#include "Icon.hpp"
#include "InputLock.hpp"

namespace SelfTest {

std::vector<std::string> lines;
int64_t fails = 0;

void check(bool ok, const std::string& label) {
    std::string line = (ok ? "✓ " : "✗ ") + label;
    std::fputs((line + "\n").c_str(), stdout);
    lines.push_back(line);
    if (!ok) ++fails;
}

std::string summary(const std::string& prefix) {
    return fails == 0 ? prefix + " OK" : prefix + " ✗ " + std::to_string(fails) + "件";
}

namespace {

struct Row {
    uint32_t type;
    const char* name;
};

const Row receivedTypes[] = {
    {10, "キーを押す"}, {11, "キーを離す"}, {12, "修飾キー"}, {14, "メディアキー"},
    {1, "左クリック"}, {3, "右クリック"}, {5, "移動"}, {6, "ドラッグ"},
    {22, "スクロール"}, {25, "ほかのボタン"}, {29, "手の動き"}, {31, "スワイプ"},
    {30, "拡大"}, {18, "回転"}, {34, "強く押す"},
};

using Semaphore = std::counting_semaphore<64>;

bool waitUntil(Semaphore& s, double seconds) {
    return s.try_acquire_for(std::chrono::duration<double>(seconds));
}

}  // namespace

bool run() {
    uint64_t mask = Core::mask();

    for (const Row& row : receivedTypes) {
        check(row.type < 64 && (mask >> row.type & 1u),
              std::string("口が ") + row.name + "（" + std::to_string(row.type) + "）を受け取る");
    }

    check((mask & 1u) == 0, "口は「空の入力（0）」を受け取らない");
    std::vector<uint32_t> all = Core::allTypes();
    check(std::set<uint32_t>(all.begin(), all.end()).size() == all.size(), "種類に重なりがない");
    {
        std::set<uint32_t> pointer(Core::pointerTypes.begin(), Core::pointerTypes.end());
        auto within = [&](const Core::TypeSet& types) {
            for (uint32_t t : types) {
                if (!pointer.count(t)) return false;
            }
            return true;
        };
        check(within(Core::downTypes()) && within(Core::upTypes()), "押し続けの判定に使う種類も止めている");
    }
    check(Core::clamp(0) == 120 && Core::clamp(-5) == 120, "時間が無い・負なら既定の2分");
    check(Core::clamp(99999) == 600, "時間は10分を超えない");
    check(Core::clamp(60) == 60, "1分はそのまま");
    {
        bool same = true;
        for (int64_t d : Core::durations) {
            if (Core::clamp(d) != d) {
                same = false;
                break;
            }
        }
        check(same, "選択肢はすべて上限の内");
    }
    check(Core::mmss(120.0) == "2:00" && Core::mmss(4.2) == "0:05" && Core::mmss(-1.0) == "0:00" &&
              Core::mmss(600.0) == "10:00",
          "残り時間の表示");

    Hold h;
    check(h.progress(5.0) == 0.0 && !h.done(5.0), "押していなければ解除しない");
    h.down(10.0);
    check(std::fabs(h.progress(11.5) - 0.5) < 1e-9, "1.5秒で半分");
    h.down(11.0, 1);
    check(h.since && *h.since == 10.0, "押したまま別のボタンを押しても数え直さない");
    check(!h.done(12.9) && h.done(13.0), "3秒で解除");
    h.up(0);
    check(h.since && *h.since == 10.0, "片方を離しても、もう片方を押していれば続く");
    h.up(1);
    check(h.progress(20.0) == 0.0, "全部離したら数えを捨てる");

    Blocker b;
    std::optional<platform::Event> e = platform::createKeyboardEvent(KEY_F19, true);
    check(e && !b.handle(10, *e), "キーは捨てる");
    check(e && !b.handle(25, *e) && b.hold().since, "ボタンを押すと捨てて数え始める");
    check(e && !b.handle(26, *e) && !b.hold().since, "離すと捨てて数えを捨てる");
    check(e && b.handle(0xFFFFFFFE, *e), "口を止められた知らせは通す（開け直す）");
    check(!b.isOn(), "口を作っていなければ止めていない");

    check(Core::shouldAutoStart(true, false), "開いたら始める");
    check(!Core::shouldAutoStart(true, true), "ログイン時に開かれたら始めない");
    check(!Core::shouldAutoStart(false, false), "設定を切れば始めない");
    check(!Core::shouldAutoStart(true, false, 60), "Mac の起動直後（3分以内）は始めない");
    check(Core::shouldAutoStart(true, false, 200), "起動から3分たてば始める");

    Semaphore fired(0);
    std::atomic<int64_t> fires{0};
    auto onFire = [&] {
        ++fires;
        fired.release();
    };
    Watchdog w1(onFire);
    w1.arm(0.2);
    check(waitUntil(fired, 2.0) && fires == 1, "見張りは時間が来たら発火する");
    Watchdog w2(onFire);
    w2.arm(0.2);
    w2.disarm();
    check(!waitUntil(fired, 0.6), "解除したら見張りは発火しない");
    Watchdog w3(onFire);
    w3.arm(0.2);
    w3.arm(0.5);
    waitUntil(fired, 1.2);
    check(!waitUntil(fired, 0.3) && fires == 2, "掛け直したら古い見張りは発火しない");

    std::optional<std::vector<uint8_t>> icon = AppIcon::png(64);
    check(icon && icon->size() >= 201, "アイコンを描ける");
    platform::Size menu = AppIcon::menuImage().size();
    check(menu.width == 18.0 && menu.height == 18.0, "メニューバーの絵は18pt");
    std::optional<std::vector<uint8_t>> curtain = CurtainLook::png(400, 300, 90, 0.4);
    check(curtain && curtain->size() >= 501, "幕を描ける");

    std::fputs((summary("自己テスト") + "\n").c_str(), stdout);
    // The watchdogs' blocks hold the counter and the semaphore by reference:
    // every one of them has run or been superseded by now (w2 and the first
    // arming of w3 ran at 0.2 s and found a newer token).
    return fails == 0;
}

namespace {

void writeLines(const std::string& out, const std::string& text) {
    std::string ignored;
    platform::writeFile(out, text, ignored);
}

std::string joinedLines() {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Pauses after every posted event, so the tap sees each on its own.
constexpr double eventPause = 0.15;
// The button stays down this long after its pause: past the 3 s hold.
constexpr double holdPause = 3.2;
// The whole run must end well within this.
constexpr double guardSeconds = 15.0;

void postThenPause(std::optional<platform::Event> event) {
    if (event) platform::postEvent(*event);
    platform::runMainLoopFor(eventPause);
}

std::optional<platform::Event> mediaKey(bool down) {
    int64_t state = down ? 0x0A : 0x0B;
    // Key type 23 (keyboard light on/off) in bits 16..23, the state in 8..15.
    return platform::createSystemDefinedEvent(static_cast<uint64_t>(state << 8), 8,
                                              (int64_t{23} << 16) | (state << 8), -1);
}

int64_t count(const Blocker& b, uint32_t type) {
    auto it = b.dropped.find(type);
    return it == b.dropped.end() ? -1 : it->second;
}

}  // namespace

std::function<void()> guard(const std::string& out) {
    return [out] {
        // Never waits: a FIFO without a reader would hold the guard in
        // open() as it may already hold the main thread, and nothing would
        // end the run.
        std::string ignored;
        platform::writeFileWithoutWaiting(out, "✗ 15秒で終わらなかった\n", ignored);
        // Flushes what was printed, then ends at once: exit handlers would
        // tear down what the main thread may still be using.
        std::fflush(stdout);
        _exit(3);
    };
}

bool e2e(const std::string& out) {
    Watchdog watchdog(guard(out));
    watchdog.arm(guardSeconds);

    if (!platform::isProcessTrusted()) {
        platform::isProcessTrustedWithPrompt();
        check(false, "アクセシビリティの許可がない");
        writeLines(out, joinedLines());
        return false;
    }

    Blocker b;
    // A lock whose input this run cannot post (a device lock without the
    // helper's virtual device) would fail every check below for nothing:
    // the platform takes a lock it can post into.
    if (!b.start(platform::TapOptions{.deadline = platform::systemUptime() + guardSeconds, .postable = true})) {
        check(false, "口を作れない");
        writeLines(out, joinedLines());
        return false;
    }
    check(b.isOn(), "口が開いた");
    // Which lock was checked is no check line: the result holds exactly the
    // eight lines of the check, whichever lock it had.
    bool device = b.tap() && platform::eventTapLevel(*b.tap()) == platform::TapLevel::device;
    platform::logLine(device ? "Kivora: 確かめた口: デバイスの掴み（kivora-inputd）"
                             : "Kivora: 確かめた口: ウィンドウシステムの掴み（X11）");

    platform::Point p = platform::pointerLocation().value_or(platform::Point{0, 0});

    postThenPause(platform::createKeyboardEvent(KEY_F19, true));
    postThenPause(platform::createKeyboardEvent(KEY_F19, false));
    postThenPause(mediaKey(true));
    postThenPause(mediaKey(false));
    postThenPause(platform::createMouseEvent(5, p, 0));
    postThenPause(platform::createScrollWheelEvent());
    postThenPause(platform::createMouseEvent(25, p, 10));
    platform::runMainLoopFor(holdPause);
    check(b.hold().done(platform::systemUptime()), "ボタンを3秒押し続けると解除の条件がそろう");
    postThenPause(platform::createMouseEvent(26, p, 10));

    check(count(b, 10) == 1 && count(b, 11) == 1, "キー（F19）を捨てた");
    check(count(b, 14) == 2, "メディアキーを捨てた");
    check(count(b, 5) == 1, "移動を捨てた");
    check(count(b, 22) == 1, "スクロールを捨てた");
    check(count(b, 25) == 1 && count(b, 26) == 1, "ボタンを捨てた");

    b.stop();
    check(!b.isOn() && !b.tap(), "解除したら口が閉じた");

    std::fputs((summary("e2e") + "\n").c_str(), stdout);
    writeLines(out, joinedLines());
    return fails == 0;
}

}  // namespace SelfTest
