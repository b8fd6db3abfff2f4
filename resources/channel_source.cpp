// The release channel as a package source: <channel>/<url> downloaded to
// the ".part" file beside the cache file. It always finishes the attempt.
//
// A download that breaks off once the server has answered (a dropped
// connection, a stall after real progress, a time-out) is continued: up to 3 times with a
// backoff of 1, 2 and 4 s, each logged, with a range request for the bytes
// the ".part" file lacks (If-Range on the answer's ETag or Last-Modified);
// a server that answers with the whole body instead starts the file over.
// After the last retry the ".part" file is kept, so that the next attempt,
// in this run or a later one, continues it too. The file is named by the
// package's SHA-256, so it only ever holds bytes meant for that package.
//
// Whatever the bytes' history, the whole package is verified as a fresh
// download is: a continued one that fails the digest is fetched once more
// from its first byte; one that runs longer than the package, fails to be
// written or does not verify ends the attempt with the message for that
// and leaves no ".part" file. A verified one becomes the cache file where
// it lies, on the worker that verified it (fsync, rename, fsync of the
// folder), and is registered.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/atomic_file.h"
#include "engine/log.h"
#include "engine/web_request.h"
#include "engine/worker.h"
#include "resources/package_source.h"

namespace roomshell {

namespace {

// The error of a request whose download file could not be written.
constexpr std::string_view kPartNotWritten = "Failed writing received data to disk";
constexpr int kRetries = 3;
constexpr double kBackoffSeconds[kRetries] = {1, 2, 4};
// Bytes a stalled request must have brought for the stall to count as a
// dropped link.
constexpr uint64_t kWorthContinuing = 64 * 1024;

uint64_t FileLength(const std::string& path) {
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(length);
}

// What identifies the answer's body for If-Range: its ETag, else its
// Last-Modified; empty when the server gave neither.
std::string Validator(const engine::WebRequest& request) {
  std::string tag = request.GetResponseHeader("ETag");
  return tag.empty() ? request.GetResponseHeader("Last-Modified") : tag;
}

class ChannelSource final : public PackageSource {
 public:
  using PackageSource::PackageSource;

  engine::Task Fetch(StoreAttempt& a, SourceOutcome& out) override {
    const uint64_t size = static_cast<uint64_t>(a.module.Size);
    const std::string& path = a.module.Path;
    std::string validator;
    int retries = 0;
    bool fetched_whole = false;
    for (;;) {
      uint64_t have = FileLength(a.part);
      if (have > size) {
        package_check::RemoveQuietly(a.part);
        have = 0;
      }
      // Whether bytes from before this download's last request are in
      // the file, which a failed digest then blames.
      bool continued = have > 0;
      if (have < size) {
        a.request = engine::WebRequest::Get(a.manifest->ChannelUrl + "/" + a.module.Url);
        a.request->redirectLimit = 0;
        a.request->timeout = 900;
        // A channel that trickles would hold start-up for the whole time-out.
        a.request->minimumSpeed = true;
        a.request->SetDownloadFile(a.part, /*remove_on_abort_or_fail=*/false);
        if (have > 0) {
          a.request->ResumeDownloadFrom(have, validator);
          engine::Log::Info("[SecureRelease] continuing the download of " + path + " at " +
                            std::to_string(have) + " of " + std::to_string(size) + " bytes");
        }
        a.keep_part = true;
        a.request->Send();
        while (!a.request->isDone()) {
          const uint64_t in_file = a.request->resumedFrom() + a.request->downloadedBytes();
          // More bytes than the package's exact length can never verify;
          // stop before they fill the disk (and before the bar overshoots).
          if (in_file > size) {
            engine::Log::Warning("[SecureRelease] download of " + path +
                                 " is longer than the release says; stopped");
            a.request->Dispose();
            a.request.reset();
            Drop(a);
            out.Finish(SecureAssetStore::kDownloadIncomplete);
            co_return;
          }
          if (a.progress) a.progress(static_cast<float>(static_cast<double>(in_file) / size));
          co_yield engine::NextFrame{};
          if (a.Stale()) {
            out.kind = SourceOutcome::Kind::Stale;
            co_return;
          }
        }
        const engine::WebRequest& done = *a.request;
        // The bytes of the last frame too, whatever the outcome: the bar
        // shows what the file holds.
        if (const uint64_t in_file = done.resumedFrom() + done.downloadedBytes();
            a.progress && in_file <= size) {
          a.progress(static_cast<float>(static_cast<double>(in_file) / size));
        }
        const bool succeeded = done.result() == engine::WebRequest::Result::Success;
        // A ".part" file that could not be written is a full disk, not the
        // network: the answer is the one for a package that cannot be
        // stored.
        const bool not_written = !succeeded && done.error() == kPartNotWritten;
        const long status = done.responseCode();
        // The package was on its way and the connection broke off, rather
        // than never made, redirected or refused: worth trying again. A
        // stall that brought next to nothing is a server trickling bytes,
        // not a link that dropped: asking again would only multiply the
        // wait.
        const bool trickled = done.error().starts_with("Transfer stalled") &&
                              done.downloadedBytes() < kWorthContinuing;
        const bool broke_off = done.result() == engine::WebRequest::Result::ConnectionError &&
                               status >= 200 && status < 300 && !trickled;
        const bool range_refused = status == 416;
        const std::string error = done.error();
        // An error page is no part of the package: what the file holds is
        // then only what was kept from before (the engine writes no error
        // body after kept bytes), if anything.
        const bool error_page = status != 0 && (status < 200 || status >= 300);
        if (error_page && done.resumedFrom() == 0) package_check::RemoveQuietly(a.part);
        continued = continued && done.resumedFrom() > 0;
        if (std::string tag = Validator(done); !tag.empty()) validator = std::move(tag);
        a.request->Dispose();
        a.request.reset();
        if (!succeeded) {
          const uint64_t in_file = FileLength(a.part);
          if (not_written) {
            engine::Log::Warning("[SecureRelease] download of " + path + " failed: " + error);
            Drop(a);
            out.Finish(SecureAssetStore::kCannotSave);
            co_return;
          }
          if ((broke_off || range_refused) && retries < kRetries) {
            const double wait = kBackoffSeconds[retries++];
            // A range the server cannot serve: the kept bytes are of no use.
            if (range_refused) package_check::RemoveQuietly(a.part);
            engine::Log::Warning("[SecureRelease] download of " + path + " broke off at " +
                                 std::to_string(range_refused ? 0 : in_file) + " of " +
                                 std::to_string(size) + " bytes (" + error + "); retry " +
                                 std::to_string(retries) + " of " + std::to_string(kRetries) +
                                 " in " + std::to_string(static_cast<int>(wait)) + " s");
            co_yield engine::WaitForSecondsRealtime{wait};
            if (a.Stale()) {
              out.kind = SourceOutcome::Kind::Stale;
              co_return;
            }
            continue;
          }
          engine::Log::Warning("[SecureRelease] download of " + path + " failed: " + error +
                               (broke_off && in_file > 0 ? "; " + std::to_string(in_file) +
                                                               " bytes kept to continue from"
                                                         : std::string()));
          a.keep_part = broke_off && in_file > 0;
          if (!a.keep_part) package_check::RemoveQuietly(a.part);
          out.Finish(SecureAssetStore::kDownloadFailed);
          co_return;
        }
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
      while (!work.Ready()) co_yield work.Wait();
      FetchedPackage fetched = work.Take();
      if (a.Stale()) {
        Drop(a);
        out.kind = SourceOutcome::Kind::Stale;
        co_return;
      }
      if (!fetched.readable) {
        Drop(a);
        out.Finish(SecureAssetStore::kDownloadIncomplete);
        co_return;
      }
      if (continued && !fetched.decoded.plaintext && !fetched_whole) {
        // Bytes kept from before did not belong to this package after all
        // (a server whose file changed without a validator saying so).
        engine::Log::Warning("[SecureRelease] the continued download of " + path +
                             " did not verify (" + fetched.decoded.error +
                             "); downloading it whole");
        package_check::RemoveQuietly(a.part);
        fetched_whole = true;
        validator.clear();
        continue;
      }
      a.keep_part = false;
      out.Finish(sink_.Commit(a, std::move(fetched.decoded), store));
      package_check::RemoveQuietly(a.part);
      co_return;
    }
  }

 private:
  // The ".part" file goes, and the attempt keeps nothing to continue.
  static void Drop(StoreAttempt& a) {
    a.keep_part = false;
    package_check::RemoveQuietly(a.part);
  }
};

}  // namespace

std::unique_ptr<PackageSource> MakeChannelSource(PackageSink& sink) {
  return std::make_unique<ChannelSource>(sink);
}

}  // namespace roomshell
