// The end-to-end run as a person runs it, under the test desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "process.hpp"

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

// The report both outputs share: the file holds exactly these lines, while standard output adds
// "e2e OK" after them.
const char* passing =
    "✓ 口が開いた\n"
    "✓ ボタンを3秒押し続けると解除の条件がそろう\n"
    "✓ キー（F19）を捨てた\n"
    "✓ メディアキーを捨てた\n"
    "✓ 移動を捨てた\n"
    "✓ スクロールを捨てた\n"
    "✓ ボタンを捨てた\n"
    "✓ 解除したら口が閉じた\n";

TEST_F(E2e, PassesUnderTheDesktop) {
    fs::path out = dir / "out.txt";
    Outcome r = kivora({"--e2e", out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(passing) + "e2e OK\n");
    EXPECT_EQ(readFile(out.string()), passing);
}

// With no display the run stops at the permission check, so a single line replaces the whole
// report, in the file and on standard output alike. The prompt goes to standard error.
TEST_F(E2e, WithoutADisplayTakesThePermissionPath) {
    fs::path out = dir / "out.txt";
    Outcome r = kivora({"--e2e", out.string()}, "env -u DISPLAY");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "✗ アクセシビリティの許可がない\n");
    EXPECT_EQ(readFile(out.string()), "✗ アクセシビリティの許可がない\n");
    EXPECT_NE(r.err.find("kivora: "), std::string::npos) << "the prompt says what is missing";
}

TEST_F(E2e, AnUnwritableOutputChangesNothingElse) {
    // The parent folder doesn't exist, so the report can't be opened for writing. The status and
    // standard output must still match those of a run with a writable path.
    fs::path out = dir / "missing" / "out.txt";
    Outcome r = kivora({"--e2e", out.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(passing) + "e2e OK\n");
    EXPECT_FALSE(fs::exists(out));
    Outcome headless = kivora({"--e2e", out.string()}, "env -u DISPLAY");
    EXPECT_EQ(headless.status, 1);
    EXPECT_EQ(headless.out, "✗ アクセシビリティの許可がない\n");
    // Checks the parent too: the program must not create the folder to make room for its report.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
