// Task dialogs need common controls 6, which the program's manifest asks for; TaskDialogIndirect
// is looked up at run time, so that without it the plain message box still shows.
#include <windows.h>
// windows.h first
#include <commctrl.h>

#include <cstddef>

#include "platform/system_dialog.h"
#include "platform/win32_util_win.h"

namespace orvane {

namespace {

// A button's id is this plus its index, so id 1001 is the second button; the result subtracts it
// back.
constexpr int FIRST_BUTTON_ID = 1000;

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

TaskDialogIndirectFn task_dialog_entry() {
  HMODULE module = ::GetModuleHandleW(L"comctl32.dll");
  // Loaded only when not already in the process and never freed, so the returned entry stays
  // valid.
  if (module == nullptr) module = ::LoadLibraryW(L"comctl32.dll");
  if (module == nullptr) return nullptr;
  return reinterpret_cast<TaskDialogIndirectFn>(
      reinterpret_cast<void*>(::GetProcAddress(module, "TaskDialogIndirect")));
}

}  // namespace

std::optional<int> show_system_dialog(const SystemDialog& d) {
  const std::wstring title = win::widen(d.title);
  const std::wstring message = win::widen(d.message);
  // TASKDIALOG_BUTTON holds pointers into these strings, so labels must outlive the dialog and not
  // grow after the loop.
  std::vector<std::wstring> labels;
  for (const auto& b : d.buttons) labels.push_back(win::widen(b));
  std::vector<TASKDIALOG_BUTTON> buttons;
  for (std::size_t i = 0; i < labels.size(); ++i)
    buttons.push_back({FIRST_BUTTON_ID + static_cast<int>(i), labels[i].c_str()});

  HWND parent = static_cast<HWND>(const_cast<void*>(d.parent));
  TASKDIALOGCONFIG c{};
  c.cbSize = sizeof c;
  c.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  if (parent != nullptr) {
    c.hwndParent = parent;
    c.dwFlags |= TDF_POSITION_RELATIVE_TO_WINDOW;
  }
  c.pszWindowTitle = title.c_str();
  // The title serves both as the window's caption and as the main instruction.
  c.pszMainInstruction = title.c_str();
  c.pszContent = message.c_str();
  HICON icon = nullptr;
  if (d.error_box) {
    c.pszMainIcon = TD_ERROR_ICON;
    // An error box shows only the system's OK button and ignores `buttons`.
    c.dwCommonButtons = TDCBF_OK_BUTTON;
  } else {
    c.pButtons = buttons.data();
    c.cButtons = static_cast<UINT>(buttons.size());
    c.nDefaultButton = FIRST_BUTTON_ID;
    if (d.kind == "critical") {
      c.pszMainIcon = TD_WARNING_ICON;
    } else if (d.icon) {
      // The icon loaded from the file is destroyed once the dialog has closed.
      icon = static_cast<HICON>(::LoadImageW(nullptr, d.icon->wstring().c_str(), IMAGE_ICON, 0, 0,
                                             LR_LOADFROMFILE | LR_DEFAULTSIZE));
      if (icon != nullptr) {
        c.dwFlags |= TDF_USE_HICON_MAIN;
        c.hMainIcon = icon;
      }
    }
  }

  int chosen = 0;
  const TaskDialogIndirectFn task_dialog = task_dialog_entry();
  // A missing entry counts as a failed dialog, so the plain message box shows.
  const HRESULT shown =
      task_dialog != nullptr ? task_dialog(&c, &chosen, nullptr, nullptr) : E_NOTIMPL;
  if (icon != nullptr) ::DestroyIcon(icon);
  if (FAILED(shown)) {
    ::MessageBoxW(parent, message.c_str(), title.c_str(), d.error_box ? MB_ICONERROR : MB_OK);
    // The message box's answer is not read: it counts as the first button.
    return 0;
  }
  if (d.error_box) return 0;
  const int index = chosen - FIRST_BUTTON_ID;
  if (index >= 0 && index < static_cast<int>(buttons.size())) return index;
  // Any id outside the button range, such as the one Escape or the close box gives, means no
  // choice.
  return std::nullopt;  // closed without a choice
}

}  // namespace orvane
