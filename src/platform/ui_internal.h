// Pieces shared by the presenters (Qt and console); not for use outside platform/.
#ifndef IMGSYNC_PLATFORM_UI_INTERNAL_H_
#define IMGSYNC_PLATFORM_UI_INTERNAL_H_

#include <string>

#include "platform/env.h"

namespace imgsync::platform {

// The progress window's design-time texts.
inline constexpr char kProgressWindowCaption[] = "Nada";
inline constexpr char kInitialStatusText[] = "Atualização banco imagens ZPW";
inline constexpr int kProgressWindowWidth = 320;
inline constexpr int kBarHeight = 28;
inline constexpr int kStatusBarHeight = 22;
inline constexpr int kIdOk = 1;

// The application's title as the desktop framework derives it: the executable's file
// name without its folder and without its extension ("imgsync").
std::string ApplicationTitleFromPath(const std::string& executable_path, PathStyle style);

// A message box as one console line: "Caption: text", with CR LF pairs and lone CRs
// turned into line feeds so that a terminal shows every line of the text.
std::string ConsoleBoxLine(const std::string& caption, const std::string& text);

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_UI_INTERNAL_H_
