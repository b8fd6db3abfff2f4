// The release channel as a package source: <channel>/<url> downloaded to
// the ".part" file beside the cache file. It always finishes the attempt: a
// download that fails, runs longer than the package or does not verify ends
// it with the message for that; a verified one becomes the cache file where
// it lies, on the worker that verified it (fsync, rename, fsync of the
// folder), and is registered.
#include <string_view>

#include "common/atomic_file.h"
#include "engine/log.h"
#include "engine/web_request.h"
#include "engine/worker.h"
#include "resources/package_source.h"

namespace roomshell {

namespace {

// The error of a request whose download file could not be written.
constexpr std::string_view kPartNotWritten = "Failed writing received data to disk";

class ChannelSource final : public PackageSource {
 public:
  using PackageSource::PackageSource;

  engine::Task Fetch(StoreAttempt& a, SourceOutcome& out) override {
    a.request = engine::WebRequest::Get(a.manifest->ChannelUrl + "/" + a.module.Url);
    a.request->redirectLimit = 0;
    a.request->timeout = 900;
    // A channel that trickles would hold start-up for the whole time-out.
    a.request->minimumSpeed = true;
    a.request->SetDownloadFile(a.part, /*remove_on_abort_or_fail=*/true);
    a.request->Send();
    while (!a.request->isDone()) {
      if (a.progress) a.progress(a.request->downloadProgress());
      // More bytes than the package's exact length can never verify; stop
      // before they fill the disk.
      if (a.request->downloadedBytes() > static_cast<uint64_t>(a.module.Size)) {
        engine::Log::Warning("[SecureRelease] download of " + a.module.Path +
                             " is longer than the release says; stopped");
        a.request->Dispose();  // aborts it and removes the ".part" file
        a.request.reset();
        package_check::RemoveQuietly(a.part);
        out.Finish(SecureAssetStore::kDownloadIncomplete);
        co_return;
      }
      co_yield engine::NextFrame{};
      if (a.Stale()) {
        out.kind = SourceOutcome::Kind::Stale;
        co_return;
      }
    }
    const bool succeeded = a.request->result() == engine::WebRequest::Result::Success;
    // A ".part" file that could not be written is a full disk, not the
    // network: the answer is the one for a package that cannot be stored.
    const bool not_written = !succeeded && a.request->error() == kPartNotWritten;
    if (!succeeded)
      engine::Log::Warning("[SecureRelease] download of " + a.module.Path +
                           " failed: " + a.request->error());
    a.request->Dispose();
    a.request.reset();
    if (!succeeded) {
      out.Finish(not_written ? SecureAssetStore::kCannotSave : SecureAssetStore::kDownloadFailed);
      co_return;
    }
    auto store = [part = a.part, cache = a.cache] {
      common::SyncFile(part);
      common::AtomicRename(part, cache);
    };
    auto work = engine::OnWorker([module = a.module, part = a.part, base = sink_.Base(), store] {
      FetchedPackage fetched = package_check::ReadAndPrepare(module, part, base);
      if (fetched.readable) package_check::StoreOnWorker(fetched.decoded, store);
      return fetched;
    });
    while (!work.Ready()) co_yield engine::NextFrame{};
    FetchedPackage fetched = work.Take();
    if (a.Stale()) {
      package_check::RemoveQuietly(a.part);
      out.kind = SourceOutcome::Kind::Stale;
      co_return;
    }
    if (!fetched.readable) {
      package_check::RemoveQuietly(a.part);
      out.Finish(SecureAssetStore::kDownloadIncomplete);
      co_return;
    }
    out.Finish(sink_.Commit(a, std::move(fetched.decoded), store));
    package_check::RemoveQuietly(a.part);
  }
};

}  // namespace

std::unique_ptr<PackageSource> MakeChannelSource(PackageSink& sink) {
  return std::make_unique<ChannelSource>(sink);
}

}  // namespace roomshell
