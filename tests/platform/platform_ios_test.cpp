/*
 * Checks that a room id sent to PlatformIOS as an engine message is returned by the first
 * GetRoomID after a step and is gone for the second.
 */
#include "platform/platform_ios.h"

#include <gtest/gtest.h>

#include "platform_fixture.h"

namespace roomshell {

namespace {

TEST_F(PlatformTest, IosRoomIdIsHandedOutOnce) {
  auto ios = engine::GameObject::Create("IOSHost")->AddComponent<PlatformIOS>();
  EXPECT_EQ(PlatformIOS::Instance(), ios.get());
  EXPECT_EQ(PlatformIOS::GetRoomID(), "");
  engine_->SendMessage("IOSHost", "InsertRoom", "665544");
  engine_->Step();
  EXPECT_EQ(PlatformIOS::GetRoomID(), "665544");
  EXPECT_EQ(PlatformIOS::GetRoomID(), "");
}

}  // namespace

}  // namespace roomshell
