// SPDX-License-Identifier: MIT
// Kivora in the person's language: the C locale and every Japanese one read
// the originals byte for byte, en_US reads the English catalogue, and what
// scripts read never changes. The locales are the test's own (LOCPATH).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locales.hpp"
#include "process.hpp"

namespace {

const Locales& locales() {
    static Locales* made = new Locales({"en_US.UTF-8", "ja_JP.UTF-8", "ja_JP.EUC-JP", "en_GB.UTF-8"});
    return *made;
}

// Hiragana, katakana and the kanji lie behind UTF-8 lead bytes E3 to E9;
// the English texts' own quotation marks (E2) do not.
bool hasJapanese(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0xE3 && c <= 0xE9) return true;
    return false;
}

struct Say {
    std::vector<std::string> args;
};
// The usage, a misuse (its one line and the usage) and an argument error
// (with no reason of the C library's in it, which is the library's to
// translate).
const Say said[] = {{{"--help"}}, {{"--clean-for", "x"}}, {{"--render", "/nonexistent/x.png", "16385", "1", "1", "0"}}};

Outcome inC(const Say& s) { return kivora(s.args, "env -u LC_ALL -u LANG -u LANGUAGE LC_ALL=C"); }

}  // namespace

TEST(Language, TheCLocaleAndEveryJapaneseOneReadTheOriginals) {
    struct Case {
        std::string locale, language;
    } cases[] = {
        {"C", ""},           {"C", "en"},           {"C.UTF-8", ""},         {"C.UTF-8", "en"},
        {"POSIX", "en_US"},  {"ja_JP.UTF-8", ""},   {"ja_JP.UTF-8", "ja:en"}, {"ja_JP.EUC-JP", ""},
        {"ja_JP.UTF-8", "en_US:ja"},
    };
    ASSERT_EQ(inC(said[0]).out.rfind("使い方: kivora", 0), 0u);
    for (const Case& c : cases) {
        bool own = c.locale.rfind("ja_JP", 0) == 0;
        if (own && !locales().has(c.locale)) {
            ADD_FAILURE() << locales().why();
            continue;
        }
        std::string env = own ? locales().env(c.locale, c.language)
                              : "env -u LC_ALL -u LANG -u LANGUAGE LC_ALL=" + c.locale +
                                    (c.language.empty() ? "" : " LANGUAGE=" + c.language);
        // LANGUAGE=en_US:ja in a Japanese locale asks for English first:
        // that one is the catalogue's.
        bool english = c.language.rfind("en", 0) == 0 && own;
        for (const Say& s : said) {
            Outcome r = kivora(s.args, env), original = inC(s);
            if (english) {
                EXPECT_FALSE(hasJapanese(r.out + r.err)) << c.locale << " " << c.language << ": " << r.out << r.err;
                continue;
            }
            EXPECT_EQ(r.out, original.out) << c.locale << " " << c.language;
            EXPECT_EQ(r.err, original.err) << c.locale << " " << c.language;
            EXPECT_EQ(r.status, original.status);
        }
    }
}

TEST(Language, EnglishReadsTheEnglishCatalogue) {
    for (std::string locale : {"en_US.UTF-8", "en_GB.UTF-8"}) {
        ASSERT_TRUE(locales().has(locale)) << locales().why();
        std::string env = locales().env(locale);
        Outcome help = kivora({"--help"}, env);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind("Usage: kivora [--autostart] [--clean-for SECONDS]\n", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("hold down any pointer button for 3 seconds"), std::string::npos) << help.out;
        EXPECT_FALSE(hasJapanese(help.out)) << help.out;
        Outcome misuse = kivora({"--clean-for", "x"}, env);
        EXPECT_EQ(misuse.status, 2);
        EXPECT_EQ(misuse.err, "kivora: --clean-for: 'x' is not a whole number of seconds\n" + help.out);
        Outcome write = kivora({"--render", "/nonexistent/x.png", "4", "4", "1", "0"}, env);
        EXPECT_EQ(write.status, 1);
        EXPECT_EQ(write.err, "kivora: cannot write /nonexistent/x.png: No such file or directory\n");
        Outcome size = kivora({"--render", "/tmp/x.png", "16385", "1", "1", "0"}, env);
        EXPECT_EQ(size.err, "kivora: --render: 16385 x 1 is too large (at most 16384 pixels a side, 67108864 in all)\n");
        // The plural is the catalogue's; the menu says it through the same
        // call, as the tray test shows.
    }
}

// Scripts and people compare them: the self-check prints the same bytes in
// every language.
TEST(Language, TheSelfCheckSaysTheSameInEveryLanguage) {
    ASSERT_TRUE(locales().has("en_US.UTF-8")) << locales().why();
    Outcome c = kivora({"--selftest"}, "env -u LC_ALL -u LANG -u LANGUAGE LC_ALL=C.UTF-8");
    for (std::string env : {locales().env("en_US.UTF-8"), locales().env("ja_JP.UTF-8"), locales().env("en_US.UTF-8", "en")}) {
        Outcome r = kivora({"--selftest"}, env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out) << env;
        EXPECT_EQ(r.err, c.err) << env;
    }
    EXPECT_NE(c.out.find("自己テスト"), std::string::npos) << c.out;
}
