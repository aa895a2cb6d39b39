// The preferences over real key files: reads with their fallbacks, writes
// that keep what a person wrote.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "x86_64/App.hpp"

namespace {

namespace fs = std::filesystem;

// Runs App against real files in a temporary folder. SetUp points XDG_CONFIG_HOME there before a
// test builds its App, and TearDown deletes the folder, so nothing stored by one test reaches the
// next. Tests plant raw bytes with write, go through App's getters and setters, and check the
// outcome through App, on disk or both. The process id in the folder's name keeps test processes
// that run at once apart.
class Preferences : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kivora-prefs-" + std::to_string(getpid()));
        fs::create_directories(dir);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path file() const { return dir / "kivora" / "kivora.conf"; }
    // The stream is a temporary that closes at the end of its statement, so the bytes are in the
    // file before an App looks.
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(Preferences, ReadsWithTheirFallbacks) {
    // nullopt means no file at all, unlike an empty one. A duration of 0 or less, not a number or
    // too big for 64 bits gives 120; 900 is cut to 600, while 45 stays.
    struct Case { std::optional<std::string> text; int64_t duration; bool autoStart; } cases[] = {
        {std::nullopt, 120, true},
        {"", 120, true},
        {"[Kivora]\nduration=300\n", 300, true},
        {"[Kivora]\nduration=45\n", 45, true},
        {"[Kivora]\nduration=0\n", 120, true},
        {"[Kivora]\nduration=-10\n", 120, true},
        {"[Kivora]\nduration=900\n", 600, true},
        {"[Kivora]\nduration=abc\nautoStart=maybe\n", 120, true},
        {"[Kivora]\nduration=99999999999999999999\n", 120, true},
        {"[Kivora]\nautoStart=false\n", 120, false},
        {"[Other]\nduration=300\nautoStart=false\n", 120, true},
        {std::string("\xff\xfe\x00garbage", 10), 120, true},
        {"[Kivora\nduration=300", 120, true},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir / "kivora");
        if (c.text) write(*c.text);
        App app;
        EXPECT_EQ(app.duration(), c.duration) << c.text.value_or("(no file)");
        EXPECT_EQ(app.autoStart(), c.autoStart) << c.text.value_or("(no file)");
    }
}

TEST_F(Preferences, AReadNeverWrites) {
    App app;
    app.duration();
    app.autoStart();
    EXPECT_FALSE(fs::exists(dir / "kivora"));
    write("[Kivora\nbroken");
    auto before = fs::last_write_time(file());
    app.duration();
    EXPECT_EQ(fs::last_write_time(file()), before);
    EXPECT_FALSE(fs::exists(file().string() + ".bad"));
}

TEST_F(Preferences, WritesKeepEverythingElse) {
    write("# my note\n[Kivora]\n# how long\nduration=60\nextra=kept\n\n[Other]\nkey=value\n");
    App app;
    // duration is in the file already and has its 60 replaced; autoStart is not, so the next call
    // has to add it.
    ASSERT_TRUE(app.d.setInteger(300, "duration"));
    ASSERT_TRUE(app.d.setBool(false, "autoStart"));
    std::string text = read(file());
    for (const char* kept : {"# my note", "# how long", "extra=kept", "[Other]", "key=value", "duration=300", "autoStart=false"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    EXPECT_EQ(app.duration(), 300);
    EXPECT_FALSE(app.autoStart());
    // Nothing beside the file but the file itself: no temporary left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Preferences, AnUnparsableFileIsKeptAside) {
    // The length is given because the zero byte would otherwise end the string after 8 bytes. The
    // literal is split so that the b of "binary" is not taken into the hex escape.
    const std::string garbage("\x89PNG\r\n\x1a\n\x00\x01" "binary", 16);
    write(garbage);
    App app;
    ASSERT_TRUE(app.d.setInteger(300, "duration"));
    EXPECT_EQ(read(file().string() + ".bad"), garbage);
    EXPECT_EQ(app.duration(), 300);
}

TEST_F(Preferences, AHugeFileIsNeitherLoadedNorReplaced) {
    // 2 << 20 is 2,097,152 bytes of filler after a valid duration=300, so the 120 below comes from
    // the size, not from a bad value.
    write("[Kivora]\nduration=300\n" + std::string(2 << 20, '#'));
    auto size = fs::file_size(file());
    App app;
    EXPECT_EQ(app.duration(), 120);
    EXPECT_FALSE(app.d.setInteger(60, "duration"));
    EXPECT_EQ(fs::file_size(file()), size);
}

TEST_F(Preferences, AFolderWhereTheFileShouldBeIsLeftAlone) {
    fs::create_directories(file() / "inside");
    App app;
    EXPECT_EQ(app.duration(), 120);
    EXPECT_TRUE(app.autoStart());
    EXPECT_FALSE(app.d.setInteger(60, "duration"));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

TEST_F(Preferences, TogglingFromAnEmptyStoreStoresFalse) {
    App app;
    // With no file autoStart() is true, so the value stored here is false.
    ASSERT_TRUE(app.d.setBool(!app.autoStart(), "autoStart"));
    EXPECT_NE(read(file()).find("autoStart=false"), std::string::npos);
}

}  // namespace
