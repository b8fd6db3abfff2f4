// UnsyncedFileSystem: the real file system without its syncs. Put in force
// with common::ScopedFileSystem by a test that writes many files through
// the atomic-replace helper to check something other than durability: each
// fsync waits for the disk's journal, which on a busy machine takes from
// milliseconds to seconds, so a test of a thousand writes would take as
// long as the disk makes it. Creates, writes, closes and renames are the
// real ones.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/file_system.h"

namespace test_support {

class UnsyncedFileSystem final : public common::FileSystem {
 public:
  std::unique_ptr<common::WritableFile> Create(const std::filesystem::path& path) override {
    return std::make_unique<File>(common::FileSystem::Real().Create(path));
  }
  void SyncFile(const std::filesystem::path&) override {}
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to,
              const std::string& what) override {
    common::FileSystem::Real().Rename(from, to, what);
  }
  void SyncDirectory(const std::filesystem::path&) override {}

 private:
  class File final : public common::WritableFile {
   public:
    explicit File(std::unique_ptr<common::WritableFile> file) : file_(std::move(file)) {}
    void Append(std::span<const std::byte> data) override { file_->Append(data); }
    void Sync() override {}
    void Close() override { file_->Close(); }

   private:
    std::unique_ptr<common::WritableFile> file_;
  };
};

}  // namespace test_support
