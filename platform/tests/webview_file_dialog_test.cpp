// The system file dialog of the web-view shell on a private X server: the
// test plays the user from a timer inside the dialog's own loop, choosing
// three files or cancelling, and reads what the dialog was asked to be.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/short_dir.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/webview.hpp"

namespace kestrune::platform::webview {
namespace {

// What the timer does once the dialog shows, and what it saw there.
struct DialogUser {
  std::string folder;
  std::vector<std::string> choose;  // every file of the folder; empty: cancel
  bool found = false;
  bool selected = false;
  bool multiple = false;
  bool open_action = false;
  std::vector<std::string> shown_chosen;
  int ticks = 0;
  bool gave_up = false;
};

GtkWidget* dialog_file_chooser() {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    auto* w = GTK_WIDGET(t->data);
    if (GTK_IS_FILE_CHOOSER(w) && GTK_IS_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(tops);
  return found;
}

gboolean dialog_user_tick(gpointer p) {
  auto* u = static_cast<DialogUser*>(p);
  GtkWidget* w = dialog_file_chooser();
  // About 20 s: the user gives up, so a dialog that never fills ends the call.
  if (++u->ticks > 1000) {
    u->gave_up = true;
    if (w) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }
  if (!w) return G_SOURCE_CONTINUE;
  auto* chooser = GTK_FILE_CHOOSER(w);
  if (!u->found) {
    u->found = true;
    u->multiple = gtk_file_chooser_get_select_multiple(chooser);
    u->open_action = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN;
  }
  if (u->choose.empty()) {
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }
  if (!u->selected) {
    gtk_file_chooser_set_current_folder(chooser, u->folder.c_str());
    u->selected = true;
    return G_SOURCE_CONTINUE;
  }
  // The folder loads on its own time; the whole selection holds once it has.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  std::vector<std::string> now;
  for (GSList* n = names; n; n = n->next) {
    now.emplace_back(static_cast<const char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  if (now.size() < u->choose.size()) {
    // The folder holds just the files to choose; "select all" takes them
    // only from a dialog that allows several.
    gtk_file_chooser_select_all(chooser);
    return G_SOURCE_CONTINUE;
  }
  u->shown_chosen = now;
  gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

TEST(FileDialogGtk, SeveralFilesAreChosenInTheDialogsOrderAndACancelIsNone) {
  auto server = kestrune::testing::Xvfb::start({.width = 1024, .height = 768});
  if (!server) GTEST_SKIP() << server.error();
  ::setenv("DISPLAY", (*server)->display_name().c_str(), 1);
  // No desktop services here: no portal, no accessibility bus, local files only.
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  auto shell = make_system_shell(false);
  ASSERT_TRUE(shell) << shell.error();

  kestrune::testing::ShortTempDir dir;
  std::vector<std::string> files;
  for (const char* name : {"c one.txt", "a.txt", "b.txt"}) {
    files.push_back((dir.path() / name).string());
    std::ofstream(files.back()) << name;
  }

  DialogUser chooser{dir.path().string(), files};
  g_timeout_add(20, dialog_user_tick, &chooser);
  const auto picked = (*shell)->pick_files();
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_TRUE(chooser.found);
  EXPECT_FALSE(chooser.gave_up) << "the three files were never all selected";
  EXPECT_TRUE(chooser.multiple) << "the dialog allows one file only";
  EXPECT_TRUE(chooser.open_action);
  EXPECT_EQ(chooser.shown_chosen.size(), 3u);
  EXPECT_EQ(*picked, chooser.shown_chosen);

  DialogUser canceller{dir.path().string(), {}};
  g_timeout_add(20, dialog_user_tick, &canceller);
  const auto cancelled = (*shell)->pick_files();
  EXPECT_TRUE(canceller.found);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_TRUE(cancelled->empty());

  // From another thread the dialog is refused at once rather than raced.
  auto off_main = std::async(std::launch::async, [&] { return (*shell)->pick_files(); }).get();
  EXPECT_FALSE(off_main);
}

}  // namespace
}  // namespace kestrune::platform::webview
