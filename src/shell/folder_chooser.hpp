// The desktop's folder chooser, handed to the command table for the page's "Add folder…".
#pragma once

#include <gtk/gtk.h>

#include "lib/command_table.hpp"

namespace farwick {

// A chooser of one local folder, modal over `parent` (which lives as long as the process): the
// desktop portal's where the desktop asks for one, else GTK's own dialog. Callable from any thread.
FolderChooser folder_chooser(GtkWindow* parent);

}  // namespace farwick
