// Pieces shared by the presenters (Qt and console); not for use outside platform/.
#ifndef IMGSYNC_UI_UI_INTERNAL_H_
#define IMGSYNC_UI_UI_INTERNAL_H_

#include <string>

#include "platform/env.h"
#include "ui/timed_dialog.h"

namespace imgsync::ui {

// The progress window's design-time texts.
inline constexpr char kProgressWindowCaption[] = "Nada";
inline constexpr char kInitialStatusText[] = "Atualização banco imagens ZPW";
inline constexpr int kProgressWindowWidth = 320;
inline constexpr int kBarHeight = 28;
inline constexpr int kStatusBarHeight = 22;
inline constexpr int kIdOk = 1;

// The application's title as the desktop framework derives it: the executable's file
// name without its folder and without its extension ("imgsync").
std::string ApplicationTitleFromPath(const std::string& executable_path, platform::PathStyle style);

// A message box as one console line: "Caption: text", with CR LF pairs and lone CRs
// turned into line feeds so that a terminal shows every line of the text.
std::string ConsoleBoxLine(const std::string& caption, const std::string& text);

// The button captions of a timed dialog as the console shows them: " [Sim] [Não]".
std::string ConsoleButtonLine(const TimedDialogRequest& request);
// The console form of a timed dialog: the message and the button captions (without their
// "&") on stderr. Throws std::invalid_argument for a negative countdown.
void PrintConsoleTimedDialog(const TimedDialogRequest& request);
// What an unattended console dialog answers: the countdown's end; a lock's end answers
// nothing, and neither does a dialog without countdown, so those answer as Esc.
int UnattendedTimedDialogResult(const TimedDialogRequest& request);

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_UI_INTERNAL_H_
