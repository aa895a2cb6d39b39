// SPDX-License-Identifier: MIT
#include "Main.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/Drawing.hpp"
#include "platform/Files.hpp"
#include "platform/Locale.hpp"
#include "platform/Application.hpp"
#include "platform/Process.hpp"
#include "platform/Translation.hpp"
#include "App.hpp"
#include "Curtain.hpp"
#include "Icon.hpp"
#include "SelfTest.hpp"

namespace Main {

std::vector<std::string> args;
// Never destroyed: the controller lives as long as the process, and the
// toolkit it holds on to is gone by the time static destructors run.
std::shared_ptr<App>& delegate = *new std::shared_ptr<App>();

std::optional<int64_t> integerArg(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // Accumulated towards the negative side, which holds one more value.
    int64_t value = 0;
    constexpr int64_t lowest = INT64_MIN;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == lowest) return std::nullopt;
    return -value;
}

std::optional<double> doubleArg(const std::string& text) {
    if (text.empty() || std::strchr("\t\n\v\f\r ", text[0])) return std::nullopt;
    char* end = nullptr;
    double value = platform::strtodC(text.c_str(), &end);
    // A NUL inside the text would end the conversion early.
    if (end != text.c_str() + text.size() || end == text.c_str()) return std::nullopt;
    return value;
}

namespace {

constexpr int statusFailed = 1;
constexpr int statusBadArgument = 2;

// What a D-Bus service file runs (DBusActivatable): the tray, started by
// the session bus to answer an activation.
constexpr const char* busActivation = "--gapplication-service";

// The usage, in the person's language.
const char* usage() {
    return platform::tr(
        "使い方: kivora [--autostart] [--clean-for 秒数]\n"
        "       kivora --selftest\n"
        "       kivora --e2e 結果ファイル\n"
        "       kivora --icons フォルダー\n"
        "       kivora --render PNGファイル 幅 高さ 残り秒数 押した割合\n"
        "       kivora --help | -h | --version\n"
        "\n"
        "引数がなければトレイに入り、「開いたら始める」がオンならすぐに掃除を始めます。\n"
        "  --autostart          ログイン時の起動: トレイに入るだけで、掃除は始めない\n"
        "  --clean-for 秒数     1〜600 秒の掃除を一度だけして終わる\n"
        "  --selftest           自分の決まりを確かめる（45 項目）\n"
        "  --e2e 結果ファイル   入力を実際に止めて確かめ、結果をファイルに書く\n"
        "  --icons フォルダー   アイコン一式（PNG 10 枚）を書き出す\n"
        "  --render PNGファイル 幅 高さ 残り秒数 押した割合\n"
        "                       掃除中の画面を一枚描く（押した割合は 0〜1）\n"
        "  --help, -h           この説明を出す\n"
        "  --version            版を出す\n"
        "\n"
        "知らない引数や足りない引数があれば、何も始めずに状態 2 で終わります。\n"
        "掃除を早く終えるには、ポインターのボタンを 3 秒押し続けます。\n");
}

// A command line with a mistake starts nothing: one line naming it, the
// usage, status 2.
int misuse(const std::string& why) {
    std::fprintf(stderr, "kivora: %s\n%s", why.c_str(), usage());
    return statusBadArgument;
}

bool isModeWord(const std::string& word) {
    for (const char* mode : {"--selftest", "--icons", "--render", "--e2e", "--help", "-h", "--version"})
        if (word == mode) return true;
    return false;
}

// What is wrong with a command line for the tray, if anything. A typo must
// never reach the tray: its launch may start a cleaning at once, and a
// re-open always does.
std::optional<std::string> trayMistake(const std::vector<std::string>& a) {
    for (size_t i = 1; i < a.size(); ++i) {
        const std::string& word = a[i];
        if (word == "--autostart" || word == busActivation) continue;
        if (word == "--clean-for") {
            if (i + 1 == a.size()) return platform::tr("--clean-for には秒数が要ります");
            if (!integerArg(a[i + 1]))
                return platform::format(platform::tr("--clean-for: 「%s」は秒数（整数）ではありません"), a[i + 1].c_str());
            ++i;
            continue;
        }
        if (isModeWord(word)) return platform::format(platform::tr("%s は最初の引数でなければなりません"), word.c_str());
        if (!word.empty() && word[0] == '-')
            return platform::format(platform::tr("「%s」というオプションはありません"), word.c_str());
        return platform::format(platform::tr("余分な引数「%s」があります"), word.c_str());
    }
    return std::nullopt;
}

// `why` is a format that names the value once (%s).
int badArgument(const char* why, const std::string& value) {
    std::fprintf(stderr, "kivora: %s\n", platform::format(why, value.c_str()).c_str());
    return statusBadArgument;
}

int render(const std::vector<std::string>& a) {
    const std::string& path = a[2];
    std::optional<int64_t> w = integerArg(a[3]);
    if (!w) return badArgument(platform::tr("--render: 幅「%s」は整数ではありません"), a[3]);
    std::optional<int64_t> h = integerArg(a[4]);
    if (!h) return badArgument(platform::tr("--render: 高さ「%s」は整数ではありません"), a[4]);
    if (*w <= 0) return badArgument(platform::tr("--render: 幅「%s」は正の画素数ではありません"), a[3]);
    if (*h <= 0) return badArgument(platform::tr("--render: 高さ「%s」は正の画素数ではありません"), a[4]);
    std::optional<double> remain = doubleArg(a[5]);
    if (!remain) return badArgument(platform::tr("--render: 残り秒数「%s」は数ではありません"), a[5]);
    std::optional<double> hold = doubleArg(a[6]);
    if (!hold) return badArgument(platform::tr("--render: 押した割合「%s」は数ではありません"), a[6]);
    if (*w > platform::maxBitmapSide || *h > platform::maxBitmapSide ||
        *w * *h > platform::maxBitmapPixels) {
        std::fprintf(stderr, "kivora: %s\n",
                     platform::format(platform::tr("--render: %lld x %lld は大きすぎます（一辺 %lld 画素、全体で %lld 画素まで）"),
                     static_cast<long long>(*w), static_cast<long long>(*h),
                     static_cast<long long>(platform::maxBitmapSide),
                     static_cast<long long>(platform::maxBitmapPixels)).c_str());
        return statusBadArgument;
    }
    std::optional<std::vector<uint8_t>> data = CurtainLook::png(*w, *h, *remain, *hold);
    if (!data) {
        std::fprintf(stderr, "kivora: %s\n",
                     platform::format(platform::tr("--render: %lld x %lld の絵を描けません"), static_cast<long long>(*w),
                                      static_cast<long long>(*h)).c_str());
        return statusFailed;
    }
    std::string error;
    std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    if (!platform::writeFile(path, bytes, error)) {
        std::fprintf(stderr, "kivora: %s\n",
                     platform::format(platform::tr("%s に書き込めません: %s"), path.c_str(), error.c_str()).c_str());
        return statusFailed;
    }
    return 0;
}

int icons(const std::string& dir) {
    std::string error;
    if (!AppIcon::writeIconset(dir, error)) {
        std::fprintf(stderr, "kivora: %s\n", error.c_str());
        return statusFailed;
    }
    return 0;
}

}  // namespace

std::optional<int> runOneShot(const std::vector<std::string>& a) {
    size_t n = a.size();
    if (n < 2) return std::nullopt;
    if (a[1] == "--selftest") return SelfTest::run() ? 0 : 1;
    if (a[1] == "--help" || a[1] == "-h" || a[1] == "--version") {
        // Alone, as every program has them.
        if (n > 2) return misuse(platform::format(platform::tr("%s は引数を取りません: 「%s」"), a[1].c_str(), a[2].c_str()));
        std::fputs(a[1] == "--version" ? "kivora " KIVORA_VERSION "\n" : usage(), stdout);
        return 0;
    }
    if (a[1] == "--icons") {
        if (n < 3) return misuse(platform::tr("--icons にはフォルダーが要ります"));
        // Not the current folder, nor "/": the files are named dir + "/icon_…".
        if (a[2].empty()) {
            std::fprintf(stderr, "kivora: %s\n", platform::tr("--icons: フォルダーの名前が空です"));
            return statusBadArgument;
        }
        return icons(a[2]);
    }
    if (a[1] == "--render") {
        if (n < 7) return misuse(platform::tr("--render には、ファイル、幅、高さ、残り秒数、押した割合が要ります"));
        return render(a);
    }
    if (a[1] == "--e2e") {
        if (n < 3) return misuse(platform::tr("--e2e には結果ファイルが要ります"));
        return SelfTest::e2e(a[2]) ? 0 : 1;
    }
    if (std::optional<std::string> why = trayMistake(a)) return misuse(*why);
    return std::nullopt;
}

int run(int argc, char** argv) {
    platform::ignoreTerminalStops();
    // What a person reads follows their language; what scripts read (the
    // self-checks' lines, the log) never does.
    platform::useTheSessionLanguage();
    args.assign(argv, argv + argc);
    if (std::optional<int> status = runOneShot(args)) {
        std::fflush(stdout);
        return *status;
    }
    return runMenuBar();
}

int runMenuBar() {
    platform::Application& app = platform::Application::shared();
    delegate = std::make_shared<App>();
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--clean-for") continue;
        if (i + 1 < args.size()) delegate->testSeconds = integerArg(args[i + 1]);
        break;
    }
    // A login launch, by the autostart entry's own word, anywhere on the line.
    auto given = [](const char* word) {
        return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), word) != args.end();
    };
    if (given("--autostart")) app.noteLaunchedAsLogInItem();
    // Started by the session bus for the desktop entry, by GApplication's
    // own word for it.
    if (given(busActivation)) app.setService(true);
    app.setDelegate(delegate.get());
    app.setActivationPolicyAccessory();
    // A timed cleaning is its own instance: it runs even beside an idle one.
    app.setOwnInstance(delegate->testSeconds.has_value());
    return app.run();
}

}  // namespace Main
