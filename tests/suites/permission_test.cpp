// SPDX-License-Identifier: MIT
// The permission flow of the tray application, with the permission decided
// by the test and everything else real.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <vector>

#include "fake_permission.hpp"
#include "platform/RunLoop.hpp"
#include "x86_64/App.hpp"

namespace {

// Runs a real App with its tray item and menu, while fake::trusted answers for the permission and
// fake::prompts counts the requests. A refused start() shows a dialog and leaves a poll in
// waitTrust, which fires only while a test turns the main loop with runMainLoopFor.
class PermissionFlow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        fake::trusted = false;
        fake::prompts = 0;
        app = std::make_shared<App>();
        app->status = platform::StatusItem::create(platform::squareStatusItemLength);
        app->buildMenu();
    }
    // Needs a live app, so a test that resets it must put another in its place. GTK itself keeps
    // top-level windows alive, so dialogs left open would be counted by the next test.
    void TearDown() override {
        app->stop("時間");
        app->blocker.stop();
        for (GtkWidget* dialog : dialogs()) gtk_widget_destroy(dialog);
        platform::runMainLoopFor(0.1);
    }
    // The permission dialogs on screen.
    static std::vector<GtkWidget*> dialogs() {
        std::vector<GtkWidget*> out;
        // The list is the caller's to free, but the windows in it are not: g_list_free releases
        // the links alone.
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) out.push_back(GTK_WIDGET(l->data));
        }
        g_list_free(all);
        return out;
    }
    std::shared_ptr<App> app;
};

TEST_F(PermissionFlow, AGrantWithinTheWindowStartsTheCleaning) {
    app->start();
    EXPECT_FALSE(app->cleaning);
    EXPECT_EQ(fake::prompts, 1);
    ASSERT_TRUE(app->waitTrust);
    EXPECT_TRUE(app->waitTrust->isValid());
    // Long enough for the poll to fire at least once while the permission is still refused. The
    // same wait after the grant is enough to start the cleaning.
    platform::runMainLoopFor(1.5);
    EXPECT_FALSE(app->cleaning);
    EXPECT_EQ(fake::prompts, 1) << "the poll asks silently";
    fake::trusted = true;
    platform::runMainLoopFor(1.5);
    EXPECT_TRUE(app->cleaning);
    EXPECT_FALSE(app->waitTrust->isValid());
    app->stop("時間");
    EXPECT_FALSE(app->cleaning);
}

TEST_F(PermissionFlow, AskingAgainReplacesThePoll) {
    app->start();
    ASSERT_TRUE(app->waitTrust);
    // A copy of the handle, since the second start() puts another timer in waitTrust and the old
    // one could no longer be asked.
    platform::Timer first = *app->waitTrust;
    app->start();
    EXPECT_EQ(fake::prompts, 2);
    EXPECT_FALSE(first.isValid());
    EXPECT_TRUE(app->waitTrust->isValid());
}

TEST_F(PermissionFlow, RefusedStartsShowOneDialogAtATime) {
    for (int i = 0; i < 4; ++i) {
        app->start();
        platform::runMainLoopFor(0.1);
    }
    EXPECT_EQ(fake::prompts, 4);
    ASSERT_EQ(dialogs().size(), 1u) << "one dialog, brought to the front at each start";
    const char* title = gtk_window_get_title(GTK_WINDOW(dialogs().front()));
    EXPECT_STREQ(title, "ぽろりんかん");
    // Once it is closed, the next refused start shows it again.
    gtk_dialog_response(GTK_DIALOG(dialogs().front()), GTK_RESPONSE_OK);
    platform::runMainLoopFor(0.1);
    EXPECT_TRUE(dialogs().empty());
    app->start();
    platform::runMainLoopFor(0.1);
    EXPECT_EQ(dialogs().size(), 1u);
}

TEST_F(PermissionFlow, APollThatSeesACleaningRunningOnlyRebuildsTheMenu) {
    app->start();
    fake::trusted = true;
    app->start();  // started by another route once the grant came
    ASSERT_TRUE(app->cleaning);
    // A second start of the cleaning would set a new deadline, so an unchanged one shows that the
    // poll left the running cleaning alone.
    double deadline = app->deadline;
    platform::runMainLoopFor(1.3);
    EXPECT_TRUE(app->cleaning);
    EXPECT_EQ(app->deadline, deadline) << "the poll's start changed nothing";
    EXPECT_FALSE(app->waitTrust->isValid());
}

TEST_F(PermissionFlow, APollWhoseControllerIsGoneStops) {
    app->start();
    // Copied before the App goes, as its waitTrust goes with it.
    platform::Timer poll = *app->waitTrust;
    app->stop("時間");
    app.reset();
    platform::runMainLoopFor(1.3);
    EXPECT_FALSE(poll.isValid());
    // TearDown calls stop() on app and would meet a null pointer without this one.
    app = std::make_shared<App>();
    app->status = platform::StatusItem::create(platform::squareStatusItemLength);
}

}  // namespace
