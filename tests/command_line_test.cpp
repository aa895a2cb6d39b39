// SPDX-License-Identifier: MIT
// The number rules of the command line, and the one-shot forms run as a
// person would run them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "png_image.hpp"
#include "process.hpp"
#include "x86_64/Main.hpp"

namespace {

namespace fs = std::filesystem;

// Each row pins one edge of the rule: an optional single sign, then ASCII decimal digits to the
// end of the string. Out of range gives nullopt, not a clamped value: 9223372036854775807 parses,
// and one more does not.
TEST(IntegerRule, Cases) {
    struct Case { const char* in; std::optional<int64_t> out; } cases[] = {
        {"0", 0}, {"30", 30}, {"+7", 7}, {"-5", -5}, {"007", 7}, {"-0", 0},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
        {"abc", std::nullopt}, {"0x10", std::nullopt}, {"１２", std::nullopt},
    };
    // The optionals are compared whole, so an accepted zero ("-0") and a rejected string ("") stay
    // distinct.
    for (const Case& c : cases) EXPECT_EQ(Main::integerArg(c.in), c.out) << "'" << c.in << "'";
}

TEST(FloatRule, Cases) {
    // The input is a std::string because the last row has a NUL inside it. Its length of 3 is
    // given explicitly, and the literal is split so that the 2 does not join the octal escape.
    // Hexadecimal forms count as numbers: 0x1p-2 is 1 times 2 to the power -2, or 0.25.
    struct Case { std::string in; std::optional<double> out; } cases[] = {
        {"90", 90}, {"0.4", 0.4}, {"+1.5", 1.5}, {"-2", -2}, {".5", 0.5}, {"1e2", 100},
        {"0x10", 16}, {"0x1p-2", 0.25}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
        {"", std::nullopt}, {" 1", std::nullopt}, {"\t1", std::nullopt}, {"\n1", std::nullopt},
        {"1 ", std::nullopt}, {"1x", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt},
        {".", std::nullopt}, {"+", std::nullopt}, {std::string("1\0" "2", 3), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Main::doubleArg(c.in), c.out) << "'" << c.in << "'";
    // NaN never equals itself, so it can't be a row in the table above. The ASSERT keeps an empty
    // optional from being dereferenced.
    std::optional<double> nan = Main::doubleArg("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(FloatRule, IgnoresTheUserLocale) {
    // A comma-decimal locale, where installed, must not change the rule.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale here";
    // doubleArg runs inside this process, so the locale just set is the one it would see.
    EXPECT_EQ(Main::doubleArg("0.5"), 0.5);
    EXPECT_EQ(Main::doubleArg("0,5"), std::nullopt);
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // checks above are EXPECTs, so this line is reached even when they fail.
    std::setlocale(LC_NUMERIC, "C");
}

// Gives each test an empty folder. The process id keeps parallel test processes apart, but tests
// within one process reuse the same path, so TearDown has to remove it or the checks that count
// files would see leftovers.
class Render : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kivora-render-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Render, WritesTheFrame) {
    fs::path out = dir / "out.png";
    // The values after the path are width, height, seconds remaining and the fraction of the hold.
    // The later tests use the same order.
    Outcome r = kivora({"--render", out.string(), "400", "300", "90", "0.4"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::optional<PngImage> img = PngImage::load(out.string());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 400);
    EXPECT_EQ(img->height(), 300);
    // A new file gets the mode a plain create gives, not mkstemp's 0600.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(Render, ReplacesWholeAndLeavesNoTemporaryFile) {
    fs::path out = dir / "out.png";
    // The temporary stream closes at the end of this statement, so the old content is fully on
    // disk before the program runs.
    std::ofstream(out) << std::string(100000, 'x');
    ASSERT_EQ(kivora({"--render", out.string(), "40", "30", "1", "0"}).status, 0);
    // A run of x characters is no PNG, so a successful load means the old content is gone.
    EXPECT_TRUE(PngImage::load(out.string()));
    // The one entry allowed is out.png itself; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Render, ReplacesTheFileBehindALink) {
    fs::path real = dir / "real.png", link = dir / "link.png";
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    ASSERT_EQ(kivora({"--render", link.string(), "40", "30", "1", "0"}).status, 0);
    // is_symlink looks at the link itself, not its target. Renaming a new file onto the link's
    // path would fail here, and the load below shows that the target got the picture.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(PngImage::load(real.string()));
}

TEST_F(Render, ExtraArgumentsAreIgnored) {
    fs::path out = dir / "out.png";
    // --render uses the five values after it. Exit status 0 and the file show that the trailing
    // --clean-for neither spoils the arguments nor takes over.
    EXPECT_EQ(kivora({"--render", out.string(), "40", "30", "1", "0", "--clean-for", "5"}).status, 0);
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(Render, WritesToAPipeInPlace) {
    // /dev/stdout leads to the pipe here, so the picture has to be written straight into it: a
    // rename can't replace a pipe.
    std::string cmd = std::string(KIVORA_BINARY) + " --render /dev/stdout 40 30 1 0 | wc -c";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    long bytes = 0;
    ASSERT_EQ(std::fscanf(p, "%ld", &bytes), 1);
    // A shell pipeline reports its last command, so this is the status of wc, not of kivora. The
    // byte count is what shows that the render worked.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_GT(bytes, 100);
}

TEST_F(Render, BadInputGivesAMessageAndNoFile) {
    fs::path out = dir / "out.png";
    std::string o = out.string();
    // Each row spoils its values in one way, and "says" is a fragment the message must contain.
    // The last two rows reach different limits: 16385 by 10 is only 163,850 pixels but has a long
    // side, while 10000 by 10000 has shorter sides but 100,000,000 pixels.
    struct Case { std::vector<std::string> args; const char* says; } cases[] = {
        {{"--render", o, "abc", "300", "90", "0.4"}, "width"},
        {{"--render", o, "400", "", "90", "0.4"}, "height"},
        {{"--render", o, "99999999999999999999", "300", "90", "0.4"}, "width"},
        {{"--render", o, "0", "300", "90", "0.4"}, "width"},
        {{"--render", o, "400", "-3", "90", "0.4"}, "height"},
        {{"--render", o, "400", "300", " 90", "0.4"}, "remain"},
        {{"--render", o, "400", "300", "90s", "0.4"}, "remain"},
        {{"--render", o, "400", "300", "90", "0.4x"}, "hold"},
        {{"--render", o, "16385", "10", "90", "0.4"}, "too large"},
        {{"--render", o, "10000", "10000", "90", "0.4"}, "too large"},
    };
    for (const Case& c : cases) {
        Outcome r = kivora(c.args);
        EXPECT_NE(r.status, 0) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kivora: "), std::string::npos) << r.err;
        // The rows share one output path, so a file written by one row would make the later rows
        // fail too.
        EXPECT_FALSE(fs::exists(out)) << c.says;
    }
}

TEST_F(Render, UnwritablePathsFailWithTheReason) {
    // Neither failure depends on permission bits, so both also occur when the tests run as root.
    struct Case { std::string path; const char* reason; } cases[] = {
        {(dir / "missing" / "out.png").string(), "No such file or directory"},
        {dir.string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        Outcome r = kivora({"--render", c.path, "40", "30", "1", "0"});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find("kivora: cannot write " + c.path + ": " + c.reason), std::string::npos) << r.err;
    }
}

TEST_F(Render, NanAndInfinityDrawAFrame) {
    fs::path out = dir / "out.png";
    // doubleArg accepts nan and inf, so drawing has to cope with them. Each value is tried in both
    // positions.
    EXPECT_EQ(kivora({"--render", out.string(), "40", "30", "nan", "inf"}).status, 0);
    EXPECT_EQ(kivora({"--render", out.string(), "40", "30", "inf", "nan"}).status, 0);
}

TEST_F(Render, IconsWinOverCleanForAndReportFailures) {
    // Neither x nor y exists yet, so the program has to create the parent folder as well.
    fs::path set = dir / "x" / "y";
    EXPECT_EQ(kivora({"--icons", set.string(), "--clean-for", "5"}).status, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(set), fs::directory_iterator()), 10);
    // A regular file used as a folder makes any path through it fail with "Not a directory". The
    // message names the first icon, not the folder.
    std::ofstream(dir / "plain") << "x";
    Outcome r = kivora({"--icons", (dir / "plain" / "set").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kivora: cannot write " + (dir / "plain" / "set" / "icon_16x16.png").string() + ": Not a directory"),
              std::string::npos) << r.err;
}

TEST_F(Render, AnEmptyIconFolderIsABadArgument) {
    // Run from a folder of the test's own: nothing may land beside it either.
    for (std::vector<std::string> args : {std::vector<std::string>{"--icons", ""}, {"--icons", "", "--clean-for", "5"}}) {
        // The second argument goes in front of the command in the shell, so here the program
        // starts inside the test's folder.
        Outcome r = kivora(args, "cd '" + dir.string() + "' &&");
        // Status 2 marks a bad argument; a failed write gives 1.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "kivora: --icons: the folder name is empty\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // An empty folder name joined to "/icon_16x16.png" would point at the root of the file system.
    EXPECT_FALSE(fs::exists("/icon_16x16.png"));
}

TEST(MenuBarMode, WithoutADisplayEveryFormSaysSoAndFails) {
    // --icons without a folder and --render with one value are too short to select a one-shot
    // mode, so they end up at the display like a plain launch.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--clean-for", "5"}, {"--icons"}, {"--render", "x"}}) {
        Outcome r = kivora(args, "env -u DISPLAY");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("kivora: cannot open the display"), std::string::npos) << r.err;
        // Exactly one newline means one line of message, with no toolkit warnings beside it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(ChoiceOfMode, HelpAndVersionAloneAnswerAndStartNothing) {
    // Without a display, anything that reached the tray would fail with 1.
    struct Case { std::vector<std::string> args; int status; const char* out; } cases[] = {
        {{"--help"}, 0, "使い方: kivora"},
        {{"-h"}, 0, "使い方: kivora"},
        {{"--version"}, 0, "kivora " KIVORA_VERSION "\n"},
        // Not alone: the command line keeps its other rules.
        {{"--help", "x"}, 1, ""},
        {{"x", "--help"}, 1, ""},
        {{"-h", "--autostart"}, 1, ""},
        {{"--version", "--clean-for", "5"}, 1, ""},
        {{"--clean-for", "5", "--version"}, 1, ""},
        {{"--HELP"}, 1, ""},
        {{"-help"}, 1, ""},
    };
    for (const Case& c : cases) {
        Outcome r = kivora(c.args, "env -u DISPLAY");
        // Labels a failure with at most the first two arguments. Every row has at least one, so
        // args[0] exists.
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        if (c.status == 0) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << shown << ":\n" << r.out;
            EXPECT_EQ(r.err, "") << shown;
        } else {
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_NE(r.err.find("kivora: cannot open the display"), std::string::npos) << shown << ": " << r.err;
        }
    }
    Outcome help = kivora({"--help"});
    EXPECT_EQ(help.out, kivora({"-h"}).out);
    for (const char* says : {"--autostart", "--clean-for 秒数", "--selftest", "--e2e 結果ファイル", "--icons フォルダー",
                             "--render PNGファイル 幅 高さ 残り秒数 押した割合", "--version", "3 秒押し続け"})
        EXPECT_NE(help.out.find(says), std::string::npos) << says << " in\n" << help.out;
    // The loop above checks only how the output begins; this checks all of it.
    EXPECT_EQ(kivora({"--version"}).out, "kivora " KIVORA_VERSION "\n");
}

TEST(ChoiceOfMode, TooFewValuesSelectNoOneShotMode) {
    // Unlike the lists given to kivora(), these start with the program name. The --render row has
    // four values where five are needed, and "x" before --selftest shows that the mode word must
    // come first.
    std::vector<std::vector<std::string>> none = {
        {"kivora"}, {"kivora", "--icons"}, {"kivora", "--e2e"}, {"kivora", "--render"},
        {"kivora", "--render", "a", "1", "2", "3"}, {"kivora", "--clean-for", "5"},
        {"kivora", "x", "--selftest"}, {"kivora", "--help", "x"}, {"kivora", "--version", "--autostart"},
        {"kivora", "--autostart"},
    };
    for (const auto& a : none) EXPECT_FALSE(Main::runOneShot(a)) << a.size();
}

}  // namespace
