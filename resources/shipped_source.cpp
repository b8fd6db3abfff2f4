// The copy installed with the client as a package source:
// <installed data>/secure/<url>, read through a local request. Absent, it
// leaves the attempt to the channel; present, it decides: verified, it is
// registered and stored as the cache file from the request's own body
// (without a copy, on the worker), and rejected, it ends the attempt. A
// verified copy that cannot be cached (a full disk) runs from where it was
// installed.
#include "common/atomic_file.h"
#include "engine/paths.h"
#include "engine/web_request.h"
#include "engine/worker.h"
#include "resources/package_source.h"

namespace roomshell {

namespace {

class ShippedSource final : public PackageSource {
 public:
  using PackageSource::PackageSource;

  engine::Task Fetch(StoreAttempt& a, SourceOutcome& out) override {
    const std::string installed = engine::Paths::installedDataPath() + "/secure/" + a.module.Url;
    std::shared_ptr<engine::WebRequest> shipped =
        engine::WebRequest::Get(SecureAssetStore::LocalUrl(installed));
    shipped->timeout = 20;
    a.request = shipped;
    co_yield shipped;
    if (a.Stale()) {
      out.kind = SourceOutcome::Kind::Stale;
      co_return;
    }
    if (shipped->result() != engine::WebRequest::Result::Success) {
      shipped->Dispose();
      a.request.reset();
      co_return;
    }
    auto store = [cache = a.cache, shipped] {
      std::span<const uint8_t> body = shipped->data();
      common::AtomicReplace(cache,
                            std::span(reinterpret_cast<const std::byte*>(body.data()), body.size()),
                            ".verified");
    };
    auto work = engine::OnWorker([module = a.module, shipped, base = sink_.Base(), store] {
      DecodedPackage decoded;
      try {
        decoded.plaintext = package_check::Decode(module, shipped->data());
      } catch (const std::exception& e) {
        decoded.error = e.what();
      }
      decoded.base = base;
      package_check::Prepare(module, decoded);
      package_check::StoreOnWorker(decoded, store);
      return decoded;
    });
    while (!work.Ready()) co_yield work.Wait();
    DecodedPackage decoded = work.Take();
    if (a.Stale()) {
      out.kind = SourceOutcome::Kind::Stale;
      co_return;
    }
    a.installed_copy = installed;
    out.Finish(sink_.Commit(a, std::move(decoded), store));
    a.request.reset();
    shipped->Dispose();
  }
};

}  // namespace

std::unique_ptr<PackageSource> MakeShippedSource(PackageSink& sink) {
  return std::make_unique<ShippedSource>(sink);
}

}  // namespace roomshell
