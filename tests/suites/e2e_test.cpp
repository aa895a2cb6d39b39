// SPDX-License-Identifier: MIT
// The end-to-end run as a person runs it, under the test desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "e2e_lines.hpp"
#include "locales.hpp"
#include "process.hpp"
#include "x11_client.hpp"

namespace {

namespace fs = std::filesystem;

class E2e : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kivora-e2e-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

const char* passing = e2ePassingLines;

TEST_F(E2e, PassesUnderTheDesktop) {
    fs::path out = dir / "out.txt";
    Outcome r = kivora({"--e2e", out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(passing) + "e2e OK\n");
    EXPECT_EQ(readFile(out.string()), passing);
    // Which lock it checked is a log line, not a ninth line of the result.
    EXPECT_EQ(r.err, "Kivora: 確かめた口: ウィンドウシステムの掴み（X11）\n");
}

// Scripts compare the check's lines: English speakers' runs print the same
// bytes as the C locale's, on the desktop and on the permission path alike,
// and write the same file. Only the prompt for the permission (standard
// error, without a display) is the person's to read, in their language.
TEST_F(E2e, PrintsTheSameBytesInEveryLanguage) {
    Locales locales({"en_US.UTF-8"});
    ASSERT_TRUE(locales.has("en_US.UTF-8")) << locales.why();
    const std::string c = "env -u LC_ALL -u LANG -u LANGUAGE LC_ALL=C.UTF-8";
    for (const char* display : {"", " -u DISPLAY"}) {
        fs::path cOut = dir / "c.txt", enOut = dir / "en.txt";
        Outcome inC = kivora({"--e2e", cOut.string()}, c + display);
        Outcome inEnglish = kivora({"--e2e", enOut.string()}, locales.env("en_US.UTF-8") + display);
        EXPECT_EQ(inEnglish.status, inC.status) << display;
        EXPECT_EQ(inEnglish.out, inC.out) << display;
        EXPECT_EQ(readFile(enOut.string()), readFile(cOut.string())) << display;
        if (!*display) {
            EXPECT_EQ(inEnglish.err, inC.err) << "the log line";
        }
    }
}

TEST_F(E2e, WithoutADisplayTakesThePermissionPath) {
    fs::path out = dir / "out.txt";
    Outcome r = kivora({"--e2e", out.string()}, "env -u DISPLAY");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "✗ アクセシビリティの許可がない\n");
    EXPECT_EQ(readFile(out.string()), "✗ アクセシビリティの許可がない\n");
    EXPECT_NE(r.err.find("kivora: "), std::string::npos) << "the prompt says what is missing";
}

TEST_F(E2e, AnUnwritableOutputChangesNothingElse) {
    fs::path out = dir / "missing" / "out.txt";
    Outcome r = kivora({"--e2e", out.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(passing) + "e2e OK\n");
    EXPECT_FALSE(fs::exists(out));
    Outcome headless = kivora({"--e2e", out.string()}, "env -u DISPLAY");
    EXPECT_EQ(headless.status, 1);
    EXPECT_EQ(headless.out, "✗ アクセシビリティの許可がない\n");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(E2e, AResultFifoWithoutAReaderCannotHoldTheRun) {
    // The result write waits for a reader that never comes; the 15 s guard
    // must not wait with it, and ends the run with status 3.
    fs::path out = dir / "fifo";
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    auto begun = std::chrono::steady_clock::now();
    // A run that never ends is killed at 60 s (status 137), so that the
    // test itself ends.
    Outcome r = kivora({"--e2e", out.string()}, "timeout -s KILL 60");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("--e2e into a FIFO without a reader ended after %.1f s with status %d\n", took, r.status);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_GE(took, 14.0);
    EXPECT_LE(took, 30.0) << "bounded by the guard, with room for a loaded machine";
    EXPECT_EQ(r.out, std::string(passing) + "e2e OK\n") << "what was printed before the stall is flushed";
    OtherClient other;
    EXPECT_EQ(other.grabKeyboard(), Success) << "the input is free";
    other.ungrabKeyboard();
}

}  // namespace
