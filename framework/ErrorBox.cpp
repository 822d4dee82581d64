#include "framework/ErrorBox.h"

#include <QApplication>
#include <QMessageBox>

#include "framework/Application.h"
#include "rtl/Errors.h"

namespace {
ErrorBoxPresenter& Presenter() {
  static ErrorBoxPresenter presenter;
  return presenter;
}
}  // namespace

std::string ErrorBoxText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
    return message + ".";
  }
  return message;
}

void SetErrorBoxPresenter(ErrorBoxPresenter presenter) {
  Presenter() = std::move(presenter);
}

namespace {

// The box for `message`, or null when a test's presenter took it.
QMessageBox* NewBox(const std::string& message) {
  const std::string text = ErrorBoxText(message);
  if (Presenter()) {
    Presenter()(Application.Title(), text);
    return nullptr;
  }
  return new QMessageBox(QMessageBox::Critical, QString::fromStdString(Application.Title()),
                         QString::fromStdString(text), QMessageBox::Ok,
                         QApplication::activeWindow());
}

}  // namespace

void ShowErrorBox(const std::string& message) {
  if (QMessageBox* box = NewBox(message)) {
    box->exec();
    delete box;
  }
}

void ShowNoticeBox(const std::string& message) {
  if (QMessageBox* box = NewBox(message)) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
  }
}

void ShowCurrentException() {
  try {
    throw;
  } catch (const Exception& error) {
    ShowErrorBox(error.Message());
  } catch (const std::exception& error) {
    ShowErrorBox(error.what());
  } catch (...) {
    ShowErrorBox("Unknown error");
  }
}
