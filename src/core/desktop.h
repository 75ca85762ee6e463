// What services may ask of the desktop shell: native dialogs (the video save
// dialog among them), message boxes, showing a file in the file manager and
// running code on the UI thread. The shell installs its implementation at
// start; services reach it through desktop() and never include GTK.
#pragma once

#include <functional>
#include <mutex>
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

// Where the video save dialog opens and who hears of a chosen location (the
// preferences' export folder, start-up wiring). Either may be empty.
struct SaveLocationHooks {
  std::function<std::string()> folder;                  // "" = the desktop's own choice
  std::function<void(const std::string& path)> chosen;  // after the dialog answered a path
};

// What the video save dialog answered.
struct VideoSaveChoice {
  std::string path;  // ".mp4" appended when missing; "" when the dialog was cancelled
  // The file existed and the dialog asked "Replace?" and the user agreed (a
  // name that only became an existing one by adding ".mp4" was never asked about).
  bool replaceConfirmed = false;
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
  // Shows the file (or folder) selected in the desktop's file manager, else
  // opens the folder that holds it; returns once the attempt is under way.
  // A relative path is taken from the current folder. Fails when no program
  // to do it is installed.
  virtual Result<void> showInFileManager(const std::string& path) = 0;

  // The save dialog of an exported video: "MP4 Video" filter, the suggested
  // name, opened where the hooks say; the chosen path with ".mp4" appended
  // when missing (the hooks' `chosen` hears of it). A cancel answers "".
  Result<VideoSaveChoice> saveVideoDialog(std::string defaultName);
  void setSaveLocationHooks(SaveLocationHooks hooks);

private:
  std::mutex m_saveMutex;
  SaveLocationHooks m_saveHooks;
};

// Appends ".mp4" unless the path already ends so (any case); "" stays "".
std::string normalizeSavePath(std::string path);

// The process-wide desktop; nullptr until the shell exists.
Desktop* desktop();
void setDesktop(Desktop* d);

// The error every dialog call gives when there is no desktop.
inline Error noDialogsError() { return Error("native dialogs are not available in headless mode", ErrorCode::Unavailable); }

}  // namespace rv
