#pragma once
// The handler guard and the error box. Every event handler of the window runs inside Guard: an
// error it raises ends that handler, and its message is shown in a modal box with the error
// icon, one OK button and the application title as caption, as the window framework's default
// handler does. A full stop is added to the message when its last character sorts after ".".
// No exception leaves Guard, so none ever crosses Qt's event loop. While the box is up its own
// event loop runs, so timers go on ticking.
#include <exception>
#include <functional>
#include <string>

// The text the box shows for `message`.
std::string ErrorBoxText(const std::string& message);

// Shows a message in the error box (or hands it to the presenter a test installed).
void ShowErrorBox(const std::string& message);

// Shows a message in the same box, but not modal: the caller goes on at once, and the box stays
// until the user closes it. For what goes wrong beside a running measurement, which must not
// wait for the user (a record file that cannot be written). The presenter, if any, gets it too.
void ShowNoticeBox(const std::string& message);

// Replaces the modal box, so that tests can record what it would show without blocking.
// An empty function restores the box.
using ErrorBoxPresenter = std::function<void(const std::string& title, const std::string& text)>;
void SetErrorBoxPresenter(ErrorBoxPresenter presenter);

void ShowCurrentException();

template <class Handler>
void Guard(Handler&& handler) noexcept {
  try {
    handler();
  } catch (...) {
    ShowCurrentException();
  }
}
