#pragma once
// The application object: a thin layer over QApplication in the shape the window code expects.
// Initialize makes the Qt application and the title, CreateForm builds a form (the first becomes
// the main form), Run shows the main form and runs the message loop until it has closed, and
// ProcessMessages dispatches every event waiting on the thread and returns. A quit met inside
// ProcessMessages (the main form closing) is not carried out there: it only marks the program as
// ending, and Run's loop ends once control is back in it.
// One object, one thread: the window's.
#include <QApplication>
#include <QWidget>
#include <memory>
#include <string>

class TApplication {
 public:
  // Makes the QApplication. argc and argv must outlive the application, as Qt requires.
  void Initialize(int& argc, char** argv);

  template <class TForm, class... Args>
  void CreateForm(TForm*& form, Args&&... args) {
    form = new TForm(std::forward<Args>(args)...);
    if (!mainForm_) {
      mainForm_.reset(form);
    }
  }

  // Returns the exit code of the message loop.
  int Run();
  void ProcessMessages();

  // The program file's name without directory and extension, lower-cased after its first letter,
  // which stays as it is: "vintrel" -> "vintrel", "VINTREL.BIN" -> "Vintrel". Captions the error
  // boxes and names the taskbar entry.
  const std::string& Title() const { return title_; }

  // Destroys the main form, then the Qt application. Call it before main returns: Qt must not be
  // torn down by static destructors.
  void Shutdown();

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QWidget> mainForm_;
  std::string title_;
};

extern TApplication Application;

std::string TitleFromProgramPath(const std::string& path);

// Maps the form's classic font family to an installed sans-serif of the same pixel size when the
// family is missing.
void MapClassicFonts();
