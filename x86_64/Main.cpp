// SPDX-License-Identifier: MIT
#include "x86_64/Main.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/Drawing.hpp"
#include "platform/Files.hpp"
#include "platform/Locale.hpp"
#include "platform/Application.hpp"
#include "platform/Process.hpp"
#include "x86_64/App.hpp"
#include "x86_64/Curtain.hpp"
#include "x86_64/Icon.hpp"
#include "x86_64/SelfTest.hpp"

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

constexpr const char* usage =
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
    "掃除を早く終えるには、ポインターのボタンを 3 秒押し続けます。\n";

// A command line with a mistake starts nothing: one line naming it, the
// usage, status 2.
int misuse(const std::string& why) {
    std::fprintf(stderr, "kivora: %s\n%s", why.c_str(), usage);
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
            if (i + 1 == a.size()) return "--clean-for needs a number of seconds";
            if (!integerArg(a[i + 1])) return "--clean-for: '" + a[i + 1] + "' is not a whole number of seconds";
            ++i;
            continue;
        }
        if (isModeWord(word)) return word + " must be the first argument";
        if (!word.empty() && word[0] == '-') return "unknown option '" + word + "'";
        return "unexpected argument '" + word + "'";
    }
    return std::nullopt;
}

int badArgument(const char* name, const std::string& value, const char* why) {
    std::fprintf(stderr, "kivora: --render: %s %s: '%s'\n", name, why, value.c_str());
    return statusBadArgument;
}

int render(const std::vector<std::string>& a) {
    const std::string& path = a[2];
    std::optional<int64_t> w = integerArg(a[3]);
    if (!w) return badArgument("width", a[3], "is not an integer");
    std::optional<int64_t> h = integerArg(a[4]);
    if (!h) return badArgument("height", a[4], "is not an integer");
    if (*w <= 0) return badArgument("width", a[3], "is not a positive number of pixels");
    if (*h <= 0) return badArgument("height", a[4], "is not a positive number of pixels");
    std::optional<double> remain = doubleArg(a[5]);
    if (!remain) return badArgument("remain", a[5], "is not a number");
    std::optional<double> hold = doubleArg(a[6]);
    if (!hold) return badArgument("hold", a[6], "is not a number");
    if (*w > platform::maxBitmapSide || *h > platform::maxBitmapSide ||
        *w * *h > platform::maxBitmapPixels) {
        std::fprintf(stderr,
                     "kivora: --render: %lld x %lld is too large (at most %lld pixels a side, "
                     "%lld in all)\n",
                     static_cast<long long>(*w), static_cast<long long>(*h),
                     static_cast<long long>(platform::maxBitmapSide),
                     static_cast<long long>(platform::maxBitmapPixels));
        return statusBadArgument;
    }
    std::optional<std::vector<uint8_t>> data = CurtainLook::png(*w, *h, *remain, *hold);
    if (!data) {
        std::fprintf(stderr, "kivora: --render: cannot draw a %lld x %lld picture\n",
                     static_cast<long long>(*w), static_cast<long long>(*h));
        return statusFailed;
    }
    std::string error;
    std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    if (!platform::writeFile(path, bytes, error)) {
        std::fprintf(stderr, "kivora: cannot write %s: %s\n", path.c_str(), error.c_str());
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
        if (n > 2) return misuse(a[1] + " takes no argument: '" + a[2] + "'");
        std::fputs(a[1] == "--version" ? "kivora " KIVORA_VERSION "\n" : usage, stdout);
        return 0;
    }
    if (a[1] == "--icons") {
        if (n < 3) return misuse("--icons needs a folder");
        // Not the current folder, nor "/": the files are named dir + "/icon_…".
        if (a[2].empty()) {
            std::fputs("kivora: --icons: the folder name is empty\n", stderr);
            return statusBadArgument;
        }
        return icons(a[2]);
    }
    if (a[1] == "--render") {
        if (n < 7) return misuse("--render needs a file, a width, a height, the remaining seconds and the hold");
        return render(a);
    }
    if (a[1] == "--e2e") {
        if (n < 3) return misuse("--e2e needs a result file");
        return SelfTest::e2e(a[2]) ? 0 : 1;
    }
    if (std::optional<std::string> why = trayMistake(a)) return misuse(*why);
    return std::nullopt;
}

int run(int argc, char** argv) {
    platform::ignoreTerminalStops();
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
