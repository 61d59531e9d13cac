#include "ui/qt/progress_window_qt.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/stop_request.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {

Tfmain::Tfmain(void (*request_stop)())
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), request_stop_(request_stop) {
  setObjectName("Tfmain");
  setWindowTitle(QString::fromUtf8(kProgressWindowCaption));
  setFixedSize(kProgressWindowWidth, kBarHeight + kStatusBarHeight);
  // The desktop's button-face colour behind the controls.
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  QFont font;
  font.setFamilies({"MS Sans Serif", "DejaVu Sans"});
  font.setPixelSize(11);
  setFont(font);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  pbar = new QProgressBar(this);
  pbar->setObjectName("pbar");
  pbar->setFixedSize(kProgressWindowWidth, kBarHeight);
  pbar->setTextVisible(false);
  pbar->setRange(0, 100);
  pbar->setValue(0);
  layout->addWidget(pbar);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName("StatusBar1");
  StatusBar1->setFixedSize(kProgressWindowWidth, kStatusBarHeight);
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->showMessage(QString::fromUtf8(kInitialStatusText));
  layout->addWidget(StatusBar1);
}

void Tfmain::closeEvent(QCloseEvent* event) {
  if (!on_close) {
    // A run is still working in this window: it stops at its next row and ends the
    // program itself, having rolled back what it had not committed.
    request_stop_();
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
  if (event->isAccepted()) on_close();
}

QtProgressWindow::QtProgressWindow(void (*request_stop)())
    : form_(std::make_unique<Tfmain>(request_stop)) {}
QtProgressWindow::~QtProgressWindow() = default;

void QtProgressWindow::Show() {
  QScreen* screen = form_->screen() ? form_->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->geometry();
    form_->move(area.x() + (area.width() - form_->width()) / 2,
                area.y() + (area.height() - form_->height()) / 2);
  }
  form_->show();
  // The offscreen platform has no stacking order and warns on every raise().
  if (QGuiApplication::platformName() != "offscreen") {
    form_->raise();
    form_->activateWindow();
  }
}

void QtProgressWindow::SetStatusText(const std::string& text) {
  form_->StatusBar1->showMessage(QString::fromLocal8Bit(text.data(), text.size()));
}

std::string QtProgressWindow::StatusText() const {
  return form_->StatusBar1->currentMessage().toLocal8Bit().toStdString();
}

void QtProgressWindow::SetBarMaximum(int32_t maximum) {
  maximum_ = std::max<int32_t>(maximum, 0);
  position_ = std::clamp(position_, 0, maximum_);
  ApplyBar();
}

void QtProgressWindow::SetBarPosition(int32_t position) {
  position_ = std::clamp(position, 0, maximum_);
  ApplyBar();
}

void QtProgressWindow::ApplyBar() {
  // An empty range would turn QProgressBar into a busy indicator; an empty bar is meant.
  form_->pbar->setRange(0, maximum_ > 0 ? maximum_ : 1);
  form_->pbar->setValue(position_);
}

}  // namespace imgsync::ui
