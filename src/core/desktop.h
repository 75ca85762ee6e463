// What services may ask of the desktop shell: native dialogs, message boxes and
// running code on the UI thread. The shell installs its implementation at
// start; services reach it through desktop() and never include GTK.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace rv {

struct FileFilter {
  std::string displayName;  // "Image (*.png;*.jpg)"
  std::string pattern;      // "*.png;*.jpg"
};

struct OpenDialogOptions {
  std::string title;
  bool canCreateDirectories = true;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultFilename;
  std::string defaultDirectory;
  std::vector<FileFilter> filters;
};

// What a message dialog is about; the dialog shows the matching icon.
enum class DialogKind { Info, Warning, Question, Error };

struct MessageButton {
  std::string label;
  std::function<void()> onClick;
};

class Desktop {
public:
  virtual ~Desktop() = default;
  // A cancelled dialog answers "" and no error.
  virtual Result<std::string> openFileDialog(const OpenDialogOptions& options) = 0;
  virtual Result<std::string> saveFileDialog(const SaveDialogOptions& options) = 0;
  // Shows a message dialog; returns after a button was chosen (its callback ran).
  // The last button is the default one; closing the dialog chooses none.
  virtual void messageDialog(const std::string& title, const std::string& message,
                             std::vector<MessageButton> buttons, DialogKind kind = DialogKind::Info) = 0;
  // Runs fn on the UI thread and waits for it.
  virtual void runOnUiThread(std::function<void()> fn) = 0;
};

// The process-wide desktop; nullptr until the shell exists.
Desktop* desktop();
void setDesktop(Desktop* d);

// The error every dialog call gives when there is no desktop.
inline Error noDialogsError() { return Error("native dialogs are not available in headless mode", ErrorCode::Unavailable); }

}  // namespace rv
