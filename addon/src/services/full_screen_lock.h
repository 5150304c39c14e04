#pragma once
// The full-screen lock of ToggleScreen: the classroom window raised, the task-manager policy
// value set in the registry store, and the keys that switch away from the window grabbed on the
// X display so they reach no other client. Undone by ToggleScreen "0", LeaveRoom and SendClose;
// a crash removes the policy value in the crash filter, and the X server drops the grabs when
// the process's connection ends. JavaScript thread, and the exit hook on whichever thread ends
// the process: each call runs whole before the next.
#include <cstdint>
#include <string>

namespace full_screen_lock {
constexpr const char* kPolicyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
constexpr const char* kPolicyValue = "DisableTaskMgr";

// The keys the lock swallows, as the keyboard hook decides: either Windows key; Escape with
// Control or Alt; Tab with Alt. Key-down and key-up alike. `keysym` is an X keysym.
bool IsBlockedKey(unsigned long keysym, bool control, bool alt);

// "1": lock; "0": undo; anything else: nothing. Logs "ToggleScreen::  <text>".
void ToggleScreen(const std::string& text, uint32_t classroomWindow);
void Lock(uint32_t classroomWindow);
void Undo();
bool IsLocked();
// "<data folder>registry/HKCU": where the policy value lives.
std::string RegistryRoot();
}  // namespace full_screen_lock
