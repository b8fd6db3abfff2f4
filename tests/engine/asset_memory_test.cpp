// What decoded assets hold, and the engine's "unload all unused assets".
#include "engine/asset_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/asset_bundle.h"
#include "engine/texture.h"

namespace {

using engine::AssetBundle;
using engine::AssetMemory;
using engine::AssetType;

common::Bytes Picture(int width, int height) {
  return engine::Texture(width, height).EncodeToPNG();
}

TEST(AssetMemoryTest, OnlyAssetsNoOneButGarbageHoldsAreReleased) {
  AssetMemory::UnloadUnusedAssets();
  const size_t base_bytes = AssetMemory::LiveBytes();
  const size_t base_count = AssetMemory::LiveCount();
  engine::AssetBundleWriter writer;
  writer.Add("kept.png", AssetType::Texture, Picture(16, 8));
  writer.Add("garbage.png", AssetType::Texture, Picture(32, 32));
  std::shared_ptr<AssetBundle> bundle = AssetBundle::LoadFromMemory(writer.Finish());
  ASSERT_NE(bundle, nullptr);
  engine::AssetObject kept = bundle->LoadAsset("kept.png", AssetType::Texture);
  // Held only by a collected holder: a script's value no one reaches.
  auto garbage = std::make_shared<std::vector<engine::AssetObject>>();
  garbage->push_back(bundle->LoadAsset("garbage.png", AssetType::Texture));
  const int collector = AssetMemory::AddCollector([garbage] { garbage->clear(); });
  bundle->Unload(false);  // the bundle lets go; its objects stay usable
  EXPECT_EQ(AssetMemory::LiveBytes() - base_bytes, (16 * 8 + 32 * 32) * 4u);
  EXPECT_EQ(AssetMemory::LiveCount() - base_count, 2u);

  AssetMemory::UnloadUnusedAssets();
  EXPECT_TRUE(garbage->empty());
  EXPECT_EQ(AssetMemory::LiveBytes() - base_bytes, 16 * 8 * 4u);  // the held one stays
  EXPECT_EQ(AssetMemory::LiveCount() - base_count, 1u);
  AssetMemory::RemoveCollector(collector);

  // An unloaded object holds nothing, even while it is still held.
  kept.Unload();
  EXPECT_EQ(AssetMemory::LiveBytes(), base_bytes);
  kept = {};
  EXPECT_EQ(AssetMemory::LiveCount(), base_count);
}

}  // namespace
