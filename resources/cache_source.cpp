// The cache file as a package source: "<sha256>.enc" in the cache
// directory, trusted only after the full verification. A file that is
// missing leaves the attempt to the next source; one that is unreadable,
// fails verification or does not register is removed and leaves it too, so
// that a damaged cache heals by fetching again.
#include <filesystem>
#include <system_error>

#include "engine/worker.h"
#include "resources/package_source.h"

namespace roomshell {

namespace {

class CacheSource final : public PackageSource {
 public:
  using PackageSource::PackageSource;

  engine::Task Fetch(StoreAttempt& a, SourceOutcome& out) override {
    std::error_code ec;
    if (!std::filesystem::exists(a.cache, ec)) co_return;
    auto work = engine::OnWorker([module = a.module, cache = a.cache, base = sink_.Base()] {
      return package_check::ReadAndPrepare(module, cache, base);
    });
    while (!work.Ready()) co_yield work.Wait();
    FetchedPackage fetched = work.Take();
    if (a.Stale()) {
      out.kind = SourceOutcome::Kind::Stale;
      co_return;
    }
    if (fetched.readable && !sink_.TryRegister(a.module, std::move(fetched.decoded))) {
      out.Finish(std::nullopt);
      co_return;
    }
    package_check::RemoveQuietly(a.cache);
  }
};

}  // namespace

std::unique_ptr<PackageSource> MakeCacheSource(PackageSink& sink) {
  return std::make_unique<CacheSource>(sink);
}

}  // namespace roomshell
