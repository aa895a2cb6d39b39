// SPDX-License-Identifier: MIT
// The preferences over real key files: reads with their fallbacks, writes
// that keep what a person wrote.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "x86_64/App.hpp"

namespace {

namespace fs = std::filesystem;

// Points XDG_CONFIG_HOME at a folder of this process's own and checks the store from both sides:
// through App's duration(), autoStart() and the setters of app.d, and as bytes, modes and links on
// disk. The process id in the name keeps test programs running side by side apart, and TearDown
// empties the folder between tests.
class Preferences : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kivora-prefs-" + std::to_string(getpid()));
        fs::create_directories(dir);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path file() const { return dir / "kivora" / "kivora.conf"; }
    // Replaces the whole file. The stream is a temporary, closed at the end of the statement, so
    // the bytes are there for the next reader.
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A file that cannot be opened reads as empty text, so a match with non-empty content also
    // proves that the file exists.
    std::string read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(Preferences, ReadsWithTheirFallbacks) {
    // No text means no file. A duration of zero or less, one that is no number and one that
    // overflows all give 120, while 900 is cut to 600 and 45 stays as it is. The garbage text
    // carries its length, 10, because it would otherwise end at its NUL.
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
        // What editors leave: a byte-order mark, white space after a value.
        {"\xEF\xBB\xBF[Kivora]\nduration=300\nautoStart=false\n", 300, false},
        {"[Kivora]\nduration=300 \nautoStart=false \n", 300, false},
        {"[Kivora]\nduration=300\t\r\n", 300, true},
        {"[Kivora]\nduration=300 x\n", 120, true},
        {"[Kivora]\nduration=3 00\n", 120, true},
    };
    for (const Case& c : cases) {
        // Takes the previous case's file away, which the case without a file depends on.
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
    // Not even the folder is made by a read that finds nothing.
    EXPECT_FALSE(fs::exists(dir / "kivora"));
    // The group header lacks its bracket, so the file does not parse. Only a write may set such a
    // file aside; a read falls back and leaves it in place.
    write("[Kivora\nbroken");
    auto before = fs::last_write_time(file());
    app.duration();
    EXPECT_EQ(fs::last_write_time(file()), before);
    EXPECT_FALSE(fs::exists(file().string() + ".bad"));
}

TEST_F(Preferences, WritesKeepEverythingElse) {
    // Comments, an unknown key and a second group are what a store that wrote only its own keys
    // would lose.
    write("# my note\n[Kivora]\n# how long\nduration=60\nextra=kept\n\n[Other]\nkey=value\n");
    App app;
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
    // The length, 16, keeps the NUL inside the text: 8 bytes up to the line feed, 2 more, then 6
    // letters. The literal is split because the b after \x01 would be read as another hexadecimal
    // digit.
    const std::string garbage("\x89PNG\r\n\x1a\n\x00\x01" "binary", 16);
    write(garbage);
    App app;
    ASSERT_TRUE(app.d.setInteger(300, "duration"));
    EXPECT_EQ(read(file().string() + ".bad"), garbage);
    EXPECT_EQ(app.duration(), 300);
}

// Each case lays out files in before and checks what is particular to it in after. The loop at the
// end makes the same write for all of them, setting duration to 300.
TEST_F(Preferences, WritesKeepLinksModesAndEveryEarlierKeptFile) {
    const std::string garbage = "[Kivora\nnot a key file\n";
    // The link targets live outside the store's folder, so that files left beside the link and
    // beside its target can be told apart.
    const fs::path kivora = dir / "kivora", dotfiles = dir / "dotfiles", target = dotfiles / "kivora.conf";
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    // The mode is set after the writing, since that of a newly created file depends on the umask.
    auto put = [&](const fs::path& p, const std::string& text, fs::perms perms) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        fs::permissions(p, perms);
    };
    // The target need not exist. A relative one counts from the link's own folder, so
    // ../dotfiles/kivora.conf leads from kivora to the dotfiles beside it.
    auto linkStore = [&](const fs::path& to) {
        fs::create_directories(kivora);
        fs::create_symlink(to, file());
    };
    auto holds300 = [&](const fs::path& p) { return read(p).find("duration=300") != std::string::npos; };
    const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms shared = owner | fs::perms::group_read;
    struct Case {
        const char* what;
        std::function<void()> before;
        std::function<void()> after;
    } cases[] = {
        {"a 0600 file stays 0600", [&] { put(file(), "[Kivora]\nduration=60\n", owner); },
         [&] { EXPECT_EQ(mode(file()), owner); }},
        {"a 0640 file stays 0640", [&] { put(file(), "[Kivora]\nduration=60\n", shared); },
         [&] { EXPECT_EQ(mode(file()), shared); }},
        {"a linked store is written through its link",
         [&] { put(target, "# mine\n[Kivora]\nduration=60\n", owner); linkStore(target); },
         [&] {
             EXPECT_TRUE(fs::is_symlink(file()));
             // With an error code, a link that was replaced by a file gives an empty path and a
             // failed expectation instead of an exception.
             std::error_code ec;
             EXPECT_EQ(fs::read_symlink(file(), ec), target);
             EXPECT_TRUE(holds300(target));
             EXPECT_NE(read(target).find("# mine"), std::string::npos);
             EXPECT_EQ(mode(target), owner);
             EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1) << "no temporary left";
         }},
        {"a relative link likewise",
         [&] { put(target, "[Kivora]\n", owner); linkStore("../dotfiles/kivora.conf"); },
         [&] { EXPECT_TRUE(fs::is_symlink(file())); EXPECT_TRUE(holds300(target)); EXPECT_EQ(mode(target), owner); }},
        {"a link whose file is not there yet gets the file",
         [&] { fs::create_directories(dotfiles); linkStore(target); },
         [&] { EXPECT_TRUE(fs::is_symlink(file())); EXPECT_TRUE(fs::is_regular_file(target)); EXPECT_TRUE(holds300(target)); }},
        {"an unparsable file is kept as .bad, with its mode", [&] { put(file(), garbage, owner); },
         [&] { EXPECT_EQ(read(kivora / "kivora.conf.bad"), garbage); EXPECT_EQ(mode(kivora / "kivora.conf.bad"), owner); }},
        {"an earlier .bad is never overwritten",
         [&] { put(kivora / "kivora.conf.bad", "first", shared); put(file(), garbage, shared); },
         [&] {
             // Kept files take the first free name: .bad, then .bad.1, then .bad.2. What was kept
             // earlier stays as it was.
             EXPECT_EQ(read(kivora / "kivora.conf.bad"), "first");
             EXPECT_EQ(read(kivora / "kivora.conf.bad.1"), garbage);
         }},
        {"nor .bad.1: the next is .bad.2",
         [&] {
             put(kivora / "kivora.conf.bad", "first", shared);
             put(kivora / "kivora.conf.bad.1", "second", shared);
             put(file(), garbage, shared);
         },
         [&] {
             EXPECT_EQ(read(kivora / "kivora.conf.bad"), "first");
             EXPECT_EQ(read(kivora / "kivora.conf.bad.1"), "second");
             EXPECT_EQ(read(kivora / "kivora.conf.bad.2"), garbage);
         }},
        {"a linked unparsable store: the target's content is kept beside the link",
         [&] { put(target, garbage, owner); linkStore(target); },
         [&] {
             // symlink_status does not follow links, so this holds only if .bad is a file itself;
             // a link to the target, moved or copied there, would fail.
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kivora / "kivora.conf.bad")));
             EXPECT_EQ(read(kivora / "kivora.conf.bad"), garbage);
             EXPECT_EQ(mode(kivora / "kivora.conf.bad"), owner);
             EXPECT_TRUE(fs::is_symlink(file()));
             EXPECT_TRUE(holds300(target));
             EXPECT_FALSE(fs::exists(dotfiles / "kivora.conf.bad"));
         }},
        {"a link in .bad's place is a taken name, never followed",
         [&] { put(file(), garbage, shared); fs::create_symlink(dir / "elsewhere", kivora / "kivora.conf.bad"); },
         [&] {
             // The link dangles, so a write that followed it would have created this file.
             EXPECT_FALSE(fs::exists(dir / "elsewhere"));
             EXPECT_EQ(read(kivora / "kivora.conf.bad.1"), garbage);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all deletes a link and not what it points to, so the targets have to be cleared
        // separately.
        fs::remove_all(kivora);
        fs::remove_all(dotfiles);
        fs::remove_all(dir / "elsewhere");
        c.before();
        App app;
        ASSERT_TRUE(app.d.setInteger(300, "duration"));
        EXPECT_EQ(app.duration(), 300);
        // Reading follows links, so this check holds for plain and linked stores alike.
        EXPECT_TRUE(holds300(file()));
        c.after();
    }
}

TEST_F(Preferences, AByteOrderMarkIsNoReasonToKeepTheFileAside) {
    // The mark comes before a comment line, and both that line and the stored duration must
    // outlive the write of another key.
    write("\xEF\xBB\xBF# mine\n[Kivora]\nduration=300\n");
    App app;
    ASSERT_TRUE(app.d.setBool(false, "autoStart"));
    EXPECT_FALSE(fs::exists(file().string() + ".bad"));
    EXPECT_EQ(app.duration(), 300);
    EXPECT_FALSE(app.autoStart());
    EXPECT_NE(read(file()).find("# mine"), std::string::npos) << read(file());
}

TEST_F(Preferences, AReadOnlyFileIsLeftAsItIs) {
    // Read-only by its mode (root could write it all the same), and the
    // same through a link: its target is the store.
    const std::string text = "[Kivora]\nduration=60\n";
    const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    // The link case shows that the target's mode decides, as the link itself sits in a folder that
    // can be written to.
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "through a link" : "the file itself");
        fs::remove_all(dir / "kivora");
        fs::remove_all(dir / "dotfiles");
        fs::path target = linked ? dir / "dotfiles" / "kivora.conf" : file();
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << text;
        if (linked) {
            fs::create_directories(file().parent_path());
            fs::create_symlink(target, file());
        }
        fs::permissions(target, readable);
        // The time tells a file left alone from one rewritten with the same bytes.
        auto before = fs::last_write_time(target);
        App app;
        std::string why;
        EXPECT_FALSE(app.d.setInteger(300, "duration", why));
        // The reason names the path of the store, which is the link and not its target in the
        // second round.
        EXPECT_EQ(why, file().string() + " に書き込めません: 読み出し専用です");
        EXPECT_EQ(read(target), text);
        EXPECT_EQ(fs::last_write_time(target), before);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, readable);
        EXPECT_EQ(app.duration(), 60);
        fs::permissions(target, fs::perms::owner_all);
    }
}

TEST_F(Preferences, AHugeFileIsNeitherLoadedNorReplaced) {
    // The filler is 2 MiB of # on one line, a comment in a key file, so size is the only reason
    // for the stored 300 to read as 120.
    write("[Kivora]\nduration=300\n" + std::string(2 << 20, '#'));
    auto size = fs::file_size(file());
    App app;
    EXPECT_EQ(app.duration(), 120);
    EXPECT_FALSE(app.d.setInteger(60, "duration"));
    EXPECT_EQ(fs::file_size(file()), size);
}

TEST_F(Preferences, AFolderWhereTheFileShouldBeIsLeftAlone) {
    // The folder inside makes kivora.conf a folder that is not empty, and its survival shows that
    // nothing was cleared to make room for a file.
    fs::create_directories(file() / "inside");
    App app;
    EXPECT_EQ(app.duration(), 120);
    EXPECT_TRUE(app.autoStart());
    EXPECT_FALSE(app.d.setInteger(60, "duration"));
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
}

// What a write says on standard error, made in a child process as someone
// the folders' modes apply to (root passes them all).
std::string writtenByAPerson(const std::function<void()>& makeReadOnly) {
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], STDERR_FILENO);
        if (geteuid() == 0) {
            // The groups go first and the user id last, because without root's user id the process
            // could no longer change its groups. The callback is not needed here: a folder owned
            // by root already refuses the new user.
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
                _exit(1);
        } else {
            makeReadOnly();
        }
        App app;
        // _exit leaves out the exit handlers and the flushing of buffers inherited from the test
        // program, which would otherwise run in both processes.
        _exit(app.d.setInteger(300, "duration") ? 0 : 1);
    }
    // While the parent held this end open, the read loop would never see the end of the pipe.
    close(out[1]);
    std::string said;
    char buffer[512];
    // The pipe is emptied before waitpid, since a child blocked on a full pipe would never end.
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "stored" : said;
}

TEST_F(Preferences, AFolderThatCannotBeMadeSaysWhy) {
    // The configuration folder is root's (0755) for the child, or read-only.
    std::string said = writtenByAPerson([&] { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); });
    // A child not run as root changed the mode of the real folder, and that outlasts it. Without
    // the write permission back, TearDown could not remove what is inside.
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(said, "kivora: フォルダー " + (dir / "kivora").string() +
                        " を作れません: Permission denied。設定は保存されていません\n");
    EXPECT_FALSE(fs::exists(dir / "kivora"));
}

TEST_F(Preferences, TogglingFromAnEmptyStoreStoresFalse) {
    App app;
    // An empty store reads as true, so the toggle has to write an explicit false; leaving the key
    // out would read as true again.
    ASSERT_TRUE(app.d.setBool(!app.autoStart(), "autoStart"));
    EXPECT_NE(read(file()).find("autoStart=false"), std::string::npos);
}

}  // namespace
