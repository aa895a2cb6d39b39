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

// Checks the command line at two levels: the number parsers and the choice of mode are called
// directly in this process, while the finished program is run as a command whose exit status,
// output and error text are compared. Tests that write files share a fixture, which makes a folder
// before each test and deletes it afterwards. Tests of the tray forms take DISPLAY out of the
// environment, so a run that gets as far as the tray ends with status 1 and a message about the
// display. A refused command line ends with status 2 and the usage instead, and that difference
// tells the two apart.
TEST(IntegerRule, Cases) {
    // An empty optional stands for a refusal, so one table holds both outcomes. Both ends of the
    // 64-bit range are accepted and the next number beyond either is refused, neither wrapped nor
    // cut to the limit.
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
    // A parsed 0 and an empty optional compare unequal, so a parser that answered 0 for "" or
    // "abc" would fail here.
    for (const Case& c : cases) EXPECT_EQ(Main::integerArg(c.in), c.out) << "'" << c.in << "'";
}

TEST(FloatRule, Cases) {
    // The input is a std::string because the last case has a NUL inside: its length of 3 is given
    // by hand, and a plain C string would end after the "1" and pass as a number. The literal is
    // split in two so that the 2 is not read as part of the octal escape.
    struct Case { std::string in; std::optional<double> out; } cases[] = {
        {"90", 90}, {"0.4", 0.4}, {"+1.5", 1.5}, {"-2", -2}, {".5", 0.5}, {"1e2", 100},
        {"0x10", 16}, {"0x1p-2", 0.25}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
        {"", std::nullopt}, {" 1", std::nullopt}, {"\t1", std::nullopt}, {"\n1", std::nullopt},
        {"1 ", std::nullopt}, {"1x", std::nullopt}, {"1,5", std::nullopt}, {"abc", std::nullopt},
        {".", std::nullopt}, {"+", std::nullopt}, {std::string("1\0" "2", 3), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Main::doubleArg(c.in), c.out) << "'" << c.in << "'";
    // NaN is unequal even to itself, so it cannot be a row of the table. The optional is asserted
    // first because reading an empty one is undefined.
    std::optional<double> nan = Main::doubleArg("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(FloatRule, IgnoresTheUserLocale) {
    // A comma-decimal locale, where installed, must not change the rule.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE locale here";
    // Both directions matter: a parser that followed the German locale would stop at the point in
    // "0.5" and would read "0,5" as a half.
    EXPECT_EQ(Main::doubleArg("0.5"), 0.5);
    EXPECT_EQ(Main::doubleArg("0,5"), std::nullopt);
    // The locale belongs to the whole process, so without this the tests that run later would
    // inherit the decimal comma.
    std::setlocale(LC_NUMERIC, "C");
}

class Render : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time out of each other's folder.
        // Within one process the name repeats, which works because TearDown removes the folder
        // before the next SetUp.
        dir = fs::temp_directory_path() / ("kivora-render-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    // remove_all deletes a link itself and not what it points to, so tests may leave links behind,
    // even one that points to itself.
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(Render, WritesTheFrame) {
    fs::path out = dir / "out.png";
    // After the path come width, height, seconds left and the share of the hold, in the order the
    // usage text gives them.
    Outcome r = kivora({"--render", out.string(), "400", "300", "90", "0.4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Loading the picture back proves that a readable PNG was written, which an existence check
    // would not.
    std::optional<PngImage> img = PngImage::load(out.string());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 400);
    EXPECT_EQ(img->height(), 300);
    // A new file gets the mode a plain create gives, not mkstemp's 0600.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST_F(Render, ReplacesWholeAndLeavesNoTemporaryFile) {
    fs::path out = dir / "out.png";
    // The old content is far longer than a 40 x 30 picture needs. The unnamed stream is destroyed
    // at the end of the statement, so the junk is flushed and closed before the program runs.
    std::ofstream(out) << std::string(100000, 'x');
    ASSERT_EQ(kivora({"--render", out.string(), "40", "30", "1", "0"}).status, 0);
    EXPECT_TRUE(PngImage::load(out.string()));
    // The iterator skips "." and "..", so the one entry is out.png itself; a temporary file left
    // beside it would make two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Render, ReplacesTheFileBehindALink) {
    fs::path real = dir / "real.png", link = dir / "link.png";
    std::ofstream(real) << "old";
    fs::create_symlink(real, link);
    ASSERT_EQ(kivora({"--render", link.string(), "40", "30", "1", "0"}).status, 0);
    // Renaming a new file onto the link's own name would turn link.png into a plain file and leave
    // "old" in real.png; these two checks exclude both.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(PngImage::load(real.string()));
}

TEST_F(Render, ExtraArgumentsAreIgnored) {
    fs::path out = dir / "out.png";
    // The words after the fifth value are let through here, unlike those after --version or
    // --help, which are refused.
    EXPECT_EQ(kivora({"--render", out.string(), "40", "30", "1", "0", "--clean-for", "5"}).status, 0);
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(Render, WritesToAPipeInPlace) {
    // /dev/stdout is the pipe to wc here. A pipe cannot be swapped for a finished file, so the
    // picture has to be written into it.
    std::string cmd = std::string(KIVORA_BINARY) + " --render /dev/stdout 40 30 1 0 | wc -c";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    long bytes = 0;
    ASSERT_EQ(std::fscanf(p, "%ld", &bytes), 1);
    // The shell gives the status of wc, the last command of the pipeline, so it is the byte count
    // that tells whether a picture came through.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_GT(bytes, 100);
}

TEST_F(Render, BadInputGivesAMessageAndNoFile) {
    fs::path out = dir / "out.png";
    std::string o = out.string();
    // Twenty nines do not fit 64 bits, so that width is reported as no integer and not as too
    // large. The last two rows come at size from two directions: 16385 x 10 is long on one side
    // but has just 163,850 pixels, while 10000 x 10000 is shorter on that side and has 100
    // million.
    struct Case { std::vector<std::string> args; const char* says; } cases[] = {
        {{"--render", o, "abc", "300", "90", "0.4"}, "幅「abc」は整数ではありません"},
        {{"--render", o, "400", "", "90", "0.4"}, "高さ「」は整数ではありません"},
        {{"--render", o, "99999999999999999999", "300", "90", "0.4"}, "幅「99999999999999999999」は整数"},
        {{"--render", o, "0", "300", "90", "0.4"}, "幅「0」は正の画素数ではありません"},
        {{"--render", o, "400", "-3", "90", "0.4"}, "高さ「-3」は正の画素数"},
        {{"--render", o, "400", "300", " 90", "0.4"}, "残り秒数「 90」は数ではありません"},
        {{"--render", o, "400", "300", "90s", "0.4"}, "残り秒数「90s」"},
        {{"--render", o, "400", "300", "90", "0.4x"}, "押した割合「0.4x」は数ではありません"},
        {{"--render", o, "16385", "10", "90", "0.4"}, "16385 x 10 は大きすぎます"},
        {{"--render", o, "10000", "10000", "90", "0.4"}, "10000 x 10000 は大きすぎます"},
    };
    for (const Case& c : cases) {
        Outcome r = kivora(c.args);
        EXPECT_NE(r.status, 0) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("kivora: "), std::string::npos) << r.err;
        // The cases share one output path, so a file written by one of them would show up in the
        // checks of those after it as well.
        EXPECT_FALSE(fs::exists(out)) << c.says;
    }
}

TEST_F(Render, UnwritablePathsFailWithTheReason) {
    // The first path lacks its parent folder, which --render does not create; the second names a
    // folder that already exists.
    struct Case { std::string path; const char* reason; } cases[] = {
        {(dir / "missing" / "out.png").string(), "No such file or directory"},
        {dir.string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        Outcome r = kivora({"--render", c.path, "40", "30", "1", "0"});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find("kivora: " + c.path + " に書き込めません: " + c.reason), std::string::npos) << r.err;
    }
}

TEST_F(Render, NanAndInfinityDrawAFrame) {
    fs::path out = dir / "out.png";
    // The number rule accepts "nan" and "inf", so both values reach the drawing. Each is tried as
    // seconds left and as the share of the hold.
    EXPECT_EQ(kivora({"--render", out.string(), "40", "30", "nan", "inf"}).status, 0);
    EXPECT_EQ(kivora({"--render", out.string(), "40", "30", "inf", "nan"}).status, 0);
}

TEST_F(Render, IconsWinOverCleanFor) {
    // Neither x nor x/y exists yet, so the run has to make the parent folder too.
    fs::path set = dir / "x" / "y";
    EXPECT_EQ(kivora({"--icons", set.string(), "--clean-for", "5"}).status, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(set), fs::directory_iterator()), 10);
}

// Run as someone the folders' modes apply to: root passes them all.
std::string asAPerson() { return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : ""; }

TEST_F(Render, AFolderThatCannotBeMadeSaysWhyInOneLine) {
    fs::path noSearch = dir / "np", readOnly = dir / "ro", loop = dir / "self", plain = dir / "plain";
    fs::create_directories(noSearch);
    fs::create_directories(readOnly);
    // The target is relative to the link's own folder, so "self" points to itself and can never be
    // resolved.
    fs::create_symlink("self", loop);
    std::ofstream(plain) << "x";
    fs::permissions(noSearch, fs::perms::none);
    // The bits for others count when the tests run as root, since the program then runs as user
    // 65534, who neither owns the folder nor is in its group. Search stays allowed, so the refusal
    // comes from the missing write bit alone.
    fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The name of 300 letters is over the 255 bytes that the usual Linux file systems allow for
    // one path component.
    struct Case { std::string folder; const char* reason; } cases[] = {
        {(noSearch / "sub").string(), "Permission denied"},
        {(readOnly / "sub").string(), "Permission denied"},
        {loop.string(), "Too many levels of symbolic links"},
        {(dir / std::string(300, 'n')).string(), "File name too long"},
        {(plain / "set").string(), "Not a directory"},
    };
    for (const Case& c : cases) {
        Outcome r = kivora({"--icons", c.folder}, asAPerson());
        EXPECT_EQ(r.status, 1) << c.reason << ": " << r.err;
        // The whole error text is compared, so a second line from anywhere in the program would
        // fail the test.
        EXPECT_EQ(r.err, "kivora: フォルダー " + c.folder + " を作れません: " + c.reason + "\n");
    }
    // A loop of links is no name to write a picture to, nor to replace.
    Outcome r = kivora({"--render", loop.string(), "40", "30", "1", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kivora: " + loop.string() + " に書き込めません: Too many levels of symbolic links\n");
    EXPECT_TRUE(fs::is_symlink(loop));
    // TearDown has to open this folder to remove it, which an ordinary user cannot do with no
    // permissions set. The read-only one can stay as it is: it is empty, and removing it takes
    // write permission on its parent.
    fs::permissions(noSearch, fs::perms::owner_all);
}

TEST_F(Render, AnEmptyIconFolderIsABadArgument) {
    // Run from a folder of the test's own: nothing may land beside it either.
    for (std::vector<std::string> args : {std::vector<std::string>{"--icons", ""}, {"--icons", "", "--clean-for", "5"}}) {
        // The prefix makes the test's folder the current one, so icons written under relative
        // names would land where the emptiness check below finds them.
        Outcome r = kivora(args, "cd '" + dir.string() + "' &&");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err, "kivora: --icons: フォルダーの名前が空です\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(fs::is_empty(dir));
    // An empty folder name joined with "/" and a file name would point to the root of the file
    // system.
    EXPECT_FALSE(fs::exists("/icon_16x16.png"));
}

TEST(MenuBarMode, WithoutADisplayEveryFormSaysSoAndFails) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--clean-for", "5"}, {"--autostart"}}) {
        Outcome r = kivora(args, "env -u DISPLAY");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("kivora: ディスプレイを開けません"), std::string::npos) << r.err;
        // One newline means one line: a warning from a library next to the program's own message
        // would fail this.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(ChoiceOfMode, HelpAndVersionAloneAnswerAndStartNothing) {
    struct Case { std::vector<std::string> args; const char* out; } cases[] = {
        {{"--help"}, "使い方: kivora"},
        {{"-h"}, "使い方: kivora"},
        {{"--version"}, "kivora " KIVORA_VERSION "\n"},
    };
    for (const Case& c : cases) {
        Outcome r = kivora(c.args, "env -u DISPLAY");
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        // rfind starting at position 0 can match only there, so this asks whether the output
        // begins with the text. The full help is long, and its start is enough to recognise it.
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args[0] << ":\n" << r.out;
        EXPECT_EQ(r.err, "") << c.args[0];
    }
    Outcome help = kivora({"--help"});
    EXPECT_EQ(help.out, kivora({"-h"}).out);
    for (const char* says : {"--autostart", "--clean-for 秒数", "--selftest", "--e2e 結果ファイル", "--icons フォルダー",
                             "--render PNGファイル 幅 高さ 残り秒数 押した割合", "--version", "3 秒押し続け", "状態 2"})
        EXPECT_NE(help.out.find(says), std::string::npos) << says << " in\n" << help.out;
    // The prefix check above would let further text through; this one demands the version line and
    // nothing after it.
    EXPECT_EQ(kivora({"--version"}).out, "kivora " KIVORA_VERSION "\n");
}

// A mistyped command line never reaches the tray, whose launch may start a
// cleaning: one line saying what is wrong, the usage, status 2. Without a
// display, anything that reached the tray would say so and end with 1.
TEST(ChoiceOfMode, AMistakeStartsNothingAndSaysWhat) {
    // Several rows fix which mistake is named when there is more than one: "x --help" complains of
    // the x, while "-h --autostart" complains of the word after -h. A second --clean-for is still
    // checked, although the first one's value is the one used.
    struct Case { std::vector<std::string> args; std::string says; } cases[] = {
        {{"--hepl"}, "「--hepl」というオプションはありません"},
        {{"-help"}, "「-help」というオプションはありません"},
        {{"--HELP"}, "「--HELP」というオプションはありません"},
        {{"--autostart", "-x"}, "「-x」というオプションはありません"},
        {{"x"}, "余分な引数「x」があります"},
        {{"--clean-for", "5", "extra"}, "余分な引数「extra」があります"},
        {{"--clean-for", "5s"}, "--clean-for: 「5s」は秒数（整数）ではありません"},
        {{"--clean-for", ""}, "--clean-for: 「」は秒数（整数）ではありません"},
        {{"--clean-for", " 5"}, "--clean-for: 「 5」は秒数（整数）ではありません"},
        {{"--clean-for", "abc"}, "--clean-for: 「abc」は秒数（整数）ではありません"},
        {{"--clean-for", "12345678901234567890"}, "--clean-for: 「12345678901234567890」は秒数（整数）ではありません"},
        {{"--clean-for", "5", "--clean-for", "x"}, "--clean-for: 「x」は秒数（整数）ではありません"},
        {{"--clean-for"}, "--clean-for には秒数が要ります"},
        {{"--autostart", "--clean-for"}, "--clean-for には秒数が要ります"},
        {{"--version", "extra"}, "--version は引数を取りません: 「extra」"},
        {{"--help", "x"}, "--help は引数を取りません: 「x」"},
        {{"-h", "--autostart"}, "-h は引数を取りません: 「--autostart」"},
        {{"--version", "--clean-for", "5"}, "--version は引数を取りません: 「--clean-for」"},
        {{"--clean-for", "5", "--version"}, "--version は最初の引数でなければなりません"},
        {{"x", "--help"}, "余分な引数「x」があります"},
        {{"--autostart", "--selftest"}, "--selftest は最初の引数でなければなりません"},
        {{"--icons"}, "--icons にはフォルダーが要ります"},
        {{"--e2e"}, "--e2e には結果ファイルが要ります"},
        {{"--render"}, "--render には、ファイル、幅、高さ、残り秒数、押した割合が要ります"},
        {{"--render", "a", "1", "2", "3"}, "--render には、ファイル、幅、高さ、残り秒数、押した割合が要ります"},
        {{"--gapplication-service", "x"}, "余分な引数「x」があります"},
    };
    // The usage is taken from the program itself, so a change to the help text needs no change
    // here.
    std::string usage = kivora({"--help"}).out;
    for (const Case& c : cases) {
        std::string shown;
        // The quotes make empty arguments and leading spaces visible in a failure message.
        for (const std::string& a : c.args) shown += "'" + a + "' ";
        Outcome r = kivora(c.args, "env -u DISPLAY");
        EXPECT_EQ(r.status, 2) << shown << r.err;
        EXPECT_EQ(r.err, "kivora: " + c.says + "\n" + usage) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(ChoiceOfMode, WhatIsForTheTrayReachesIt) {
    // The number rule and its bounds stay: -5 and 0 are one second, +7 is
    // seven; the first --clean-for wins; the words may stand anywhere.
    std::vector<std::vector<std::string>> tray = {
        {"kivora"}, {"kivora", "--autostart"}, {"kivora", "--clean-for", "5"}, {"kivora", "--clean-for", "-5"},
        {"kivora", "--clean-for", "+7"}, {"kivora", "--clean-for", "0"}, {"kivora", "--clean-for", "9223372036854775807"},
        {"kivora", "--clean-for", "5", "--autostart"}, {"kivora", "--autostart", "--clean-for", "5"},
        {"kivora", "--clean-for", "5", "--clean-for", "9"}, {"kivora", "--gapplication-service"},
    };
    // runOneShot takes the program name as its first word, and false means that the words are not
    // for a one-shot form.
    for (const auto& a : tray) EXPECT_FALSE(Main::runOneShot(a)) << a.back();
    for (const auto& a : tray) {
        // The first word is dropped because the command already starts with the program.
        Outcome r = kivora(std::vector<std::string>(a.begin() + 1, a.end()), "env -u DISPLAY");
        // Status 1 with the display message shows that the words were accepted and the tray was
        // tried; a refusal would give 2.
        EXPECT_EQ(r.status, 1) << a.back();
        EXPECT_EQ(r.err.rfind("kivora: ディスプレイ", 0), 0u) << a.back() << ": " << r.err;
    }
}

}  // namespace
