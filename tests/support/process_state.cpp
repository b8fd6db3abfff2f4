#include "tests/support/process_state.h"

#include "app/game_application.h"
#include "app/host_collaborators.h"
#include "app/lua_const.h"
#include "app/version.h"
#include "engine/android_bridge.h"
#include "engine/location.h"
#include "engine/permission.h"
#include "engine/screen.h"
#include "platform/voice_service_urls.h"
#include "startup/startup_collaborators.h"
#include "tests/support/net_test_support.h"
#include "ui/toolkit.h"

namespace test_support {

void ResetProcessState() {
  nimbra::client::testing::ResetNetworkState();
  // Assigning fresh collaborator objects also drops the callbacks stored in them, along with any
  // pointers those captured to a fixture.
  roomshell::HostCollaborators::Get() = roomshell::HostCollaborators{};
  roomshell::StartupCollaborators::Get() = roomshell::StartupCollaborators{};
  roomshell::LuaConst::Reset();
  roomshell::GameApplication::AppVersion().FillData(roomshell::Version("1.1.0"));
  roomshell::VoiceServiceUrls::VoiceUpload.reset();
  roomshell::VoiceServiceUrls::VoiceDownload.reset();
  ui::Toolkit::Reset();
  engine::Screen::Reset();
  engine::LocationService::Reset();
  engine::Permission::Reset();
  engine::AndroidBridge::Reset();
}

}  // namespace test_support
