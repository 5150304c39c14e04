#pragma once
// The window layouts of the device check, built in code: every named control carries its layout
// name as its object name and its id from the named-id table as the property "id".
#include <string>
#include <vector>

#include "qv_controls.h"

namespace layout {

struct NamedId {
  wchar_t name[52];
  int32_t id;
};
// 77 records sorted by name in UTF-16 code-unit order: control names numbered from 65536 in the
// order they first appear in the layouts, plus "camera_show_wnd" with 101.
const std::vector<NamedId>& NamedIdTable();
// The id of a name; 0 when the table has none.
int NamedIdOf(const QString& name);

// Sizes of the windows.
constexpr int kMainWidth = 880, kMainHeight = 580;
constexpr int kTipsWidth = 479, kTipsHeight = 231;
constexpr int kProgressWidth = 500, kProgressHeight = 110;
constexpr int kDeviceTipsWidth = 230, kDeviceTipsHeight = 98;

// "XML_MAINWND" with its five pages; `camera` receives the preview's real-window element.
void BuildMainWnd(SOUI::SHostWnd* host, SOUI::CSouiRealWndHandler& handler,
                  SOUI::RealWndParam& camera);
void BuildUniversalTips(SOUI::SHostWnd* host);
void BuildProgressBar(SOUI::SHostWnd* host);
void BuildDeviceTips(SOUI::SHostWnd* host);

// The layout values: "title" and "ver" of the string table.
QString StringValue(const char* name);

}  // namespace layout
