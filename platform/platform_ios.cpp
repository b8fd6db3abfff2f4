/*
 * Keeps one room id at file scope, written by the message handler that Awake registers and emptied
 * by GetRoomID.
 */
#include "platform/platform_ios.h"

#include <utility>

namespace roomshell {

namespace {
PlatformIOS* g_instance = nullptr;
std::string g_room_id;
}  // namespace

PlatformIOS* PlatformIOS::Instance() { return g_instance; }

void PlatformIOS::Awake() {
  g_instance = this;
  RegisterMessage("InsertRoom", [this](const std::string& roomid) { InsertRoom(roomid); });
}

void PlatformIOS::OnDestroy() {
  if (g_instance == this) g_instance = nullptr;
}

// A later message replaces an unread id, and OnDestroy leaves the stored id alone.
void PlatformIOS::InsertRoom(std::string roomid) { g_room_id = std::move(roomid); }

std::string PlatformIOS::GetRoomID() { return std::exchange(g_room_id, std::string()); }

}  // namespace roomshell
