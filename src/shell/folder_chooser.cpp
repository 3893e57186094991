#include "shell/folder_chooser.hpp"

#include <memory>
#include <utility>

#include "shell/gtk_thread.hpp"

namespace farwick {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

constexpr const char* kDoneKey = "farwick-done";

void on_response(GtkNativeDialog* dialog, gint response, gpointer) {
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // Only a local folder can be a project; anything else counts as nothing chosen.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  if (auto* done = static_cast<Done*>(g_object_get_data(G_OBJECT(dialog), kDoneKey))) (*done)(std::move(path));
  g_object_unref(dialog);  // the answer is given once: the chooser and its `done` go now
}

}  // namespace

FolderChooser folder_chooser(GtkWindow* parent) {
  return [parent](const std::string& title, Done done) {
    on_gtk_thread([parent, title, done = std::move(done)] {
      GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
          title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Add", "_Cancel");
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
      // Projects are folders under the home folder, mostly; GTK's own start (recent files) lists
      // no folders at all in this mode.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
      g_object_set_data_full(G_OBJECT(chooser), kDoneKey, new Done(done),
                             [](gpointer p) { delete static_cast<Done*>(p); });
      g_signal_connect(chooser, "response", G_CALLBACK(on_response), nullptr);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
  };
}

}  // namespace farwick
