// The timed message dialog on Qt: a plain QDialog of our own (QMessageBox's
// private layout is not ours to reach into).
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ui/timed_dialog.h"

namespace imgsync::ui {
namespace {

class TimedDialog;

// The lock's close handler; one per locked dialog, released with it. Holds no
// state: the dialog's tag says whether closing is allowed.
class THandleMessageDialog {
 public:
  bool CloseQuery(const TimedDialog& dialog) const;
};

struct IconChoice {
  QStyle::StandardPixmap pixmap;
  const char* accessible_name;
};

IconChoice IconOf(DialogType type) {
  switch (type) {
    case DialogType::kError:
      return {QStyle::SP_MessageBoxCritical, "Erro"};
    case DialogType::kConfirmation:
      return {QStyle::SP_MessageBoxQuestion, "Confirmação"};
    case DialogType::kWarning:
      return {QStyle::SP_MessageBoxWarning, "Aviso"};
    case DialogType::kInformation:
      break;
  }
  return {QStyle::SP_MessageBoxInformation, "Informação"};
}

class TimedDialog final : public QDialog {
 public:
  explicit TimedDialog(const TimedDialogRequest& desc) : escape_result_(desc.escape_result) {
    setWindowTitle(QString::fromStdString(desc.caption));
    const bool lock = desc.lock && desc.countdown_ms > 0;
    if (lock) {
      // No system menu and no close, minimise or maximise button.
      setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
      handler_ = std::make_unique<THandleMessageDialog>();
    } else {
      setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                     Qt::WindowCloseButtonHint);
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(12);
    outer->addLayout(body);

    auto* top = new QHBoxLayout;
    const IconChoice icon = IconOf(desc.type);
    auto* icon_label = new QLabel(this);
    icon_label->setObjectName("Image");
    icon_label->setAccessibleName(QString::fromUtf8(icon.accessible_name));
    const int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon_label->setPixmap(style()->standardIcon(icon.pixmap, nullptr, this).pixmap(size, size));
    icon_label->setAlignment(Qt::AlignTop);
    top->addWidget(icon_label);
    auto* message = new QLabel(QString::fromStdString(desc.message), this);
    message->setObjectName("Message");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    top->addWidget(message, 1);
    body->addLayout(top);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (const TimedDialogButton& b : desc.buttons) {
      auto* button = new QPushButton(QString::fromStdString(b.caption), this);
      button->setObjectName(QString::fromStdString(b.name));
      // Enter presses the marked button, not whichever has the focus.
      button->setAutoDefault(false);
      button->setDefault(b.is_default);
      button->setEnabled(!lock);
      const int result = b.result;
      if (result != 0)
        connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
      row->addWidget(button);
      buttons_.push_back(button);
    }
    row->addStretch(1);
    body->addLayout(row);

    if (desc.countdown_ms > 0) {
      bar_ = new QProgressBar(this);
      bar_->setObjectName("ProgressBar");
      bar_->setRange(0, desc.countdown_ms / 1000);
      bar_->setValue(0);
      bar_->setTextVisible(false);
      bar_->setFixedHeight(20);
      bar_->setVisible(desc.show_bar);
      outer->addWidget(bar_);  // docked along the bottom edge

      auto* timer = new QTimer(this);
      timer->setObjectName("MsgTimer");
      timer->setInterval(desc.tick_ms > 0 ? desc.tick_ms : 1000);
      connect(timer, &QTimer::timeout, this, [this, timer, lock] {
        if (lock) {
          LockTick(timer);
        } else {
          ExpiryTick();
        }
      });
      timer->start();
    }
  }

  int tag() const { return tag_; }

  void done(int result) override {
    if (handler_ && !handler_->CloseQuery(*this)) return;
    QDialog::done(result);
  }

  // Esc presses Cancel, else No, else OK; with none of them it does nothing.
  void reject() override {
    if (escape_result_ != 0) done(escape_result_);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    FocusLastButton();
  }

  // The close command answers "closed without a result".
  void closeEvent(QCloseEvent* event) override {
    if (handler_ && !handler_->CloseQuery(*this)) {
      event->ignore();
      return;
    }
    QDialog::done(0);
    event->accept();
  }

 private:
  // Focus starts on the last button present (disabled buttons take none until
  // unlocked).
  void FocusLastButton() {
    if (!buttons_.empty() && buttons_.back()->isEnabled()) buttons_.back()->setFocus();
  }

  // True while the countdown still runs; advances the bar.
  bool Advance() {
    if (bar_->value() + 1 < bar_->maximum()) {
      bar_->setValue(bar_->value() + 1);
      return true;
    }
    return false;
  }

  void ExpiryTick() {
    if (!Advance()) done(kCountdownResult);
  }

  void LockTick(QTimer* timer) {
    if (Advance()) return;
    timer->stop();
    bar_->setValue(bar_->maximum());
    tag_ = kCountdownResult;  // closing is allowed from now on
    for (QPushButton* b : buttons_) b->setEnabled(true);
    FocusLastButton();
  }

  const int escape_result_;
  int tag_ = 0;  // with the lock: 0 while locked, kCountdownResult once unlocked
  std::unique_ptr<THandleMessageDialog> handler_;
  std::vector<QPushButton*> buttons_;  // owned by the dialog (Qt children)
  QProgressBar* bar_ = nullptr;        // owned by the dialog; null without a countdown
};

bool THandleMessageDialog::CloseQuery(const TimedDialog& dialog) const {
  return dialog.tag() == kCountdownResult;
}

}  // namespace

int RunQtTimedDialog(const TimedDialogRequest& desc) {
  if (desc.countdown_ms < 0) throw std::invalid_argument("negative countdown");
  TimedDialog dialog(desc);
  return dialog.exec();
}

}  // namespace imgsync::ui
