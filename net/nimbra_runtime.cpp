/*
 * Ties the registry's polling and teardown to the host's lifecycle and passes log lines to the
 * current sinks. _destroy gates the calls: destroy() sets it, update() then does nothing, and
 * init() clears it again.
 */
#include "net/nimbra_runtime.h"

#include <cstdio>
#include <memory>

#include "common/mutex.h"
#include "net/logger.h"
#include "net/net_manager.h"

namespace nimbra::client {

namespace {

common::Mutex g_outputLock;
std::shared_ptr<const NimbraLogOutput> g_output ROOMSHELL_GUARDED_BY(g_outputLock) =
    std::make_shared<NimbraLogOutput>();

void ToStandardError(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// Takes a reference to the output under the lock and calls the sink after releasing it, so a sink
// may call setLogOutput() itself, and an output replaced meanwhile lives until the line is
// written.
void Route(LoggerLevel level, const std::string& line) {
  std::shared_ptr<const NimbraLogOutput> output;
  {
    common::MutexLock lock(g_outputLock);
    output = g_output;
  }
  const std::function<void(const std::string&)>* sink = &output->plain;
  if (level == LoggerLevel::ERROR) sink = &output->error;
  if (level == LoggerLevel::WARN) sink = &output->warning;
  if (*sink) {
    (*sink)(line);
  } else {
    ToStandardError(line);
  }
}

}  // namespace

void NimbraRuntime::setLogOutput(NimbraLogOutput output) {
  auto shared = std::make_shared<const NimbraLogOutput>(std::move(output));
  common::MutexLock lock(g_outputLock);
  g_output = std::move(shared);
}

void NimbraRuntime::init() {
  _destroy = false;
  Logger::setLoggerPrint(&Route);
}

void NimbraRuntime::update() {
  if (!_destroy) NetManager::processEvents();
}

void NimbraRuntime::destroy() {
  if (_destroy) return;
  _destroy = true;
  NetManager::killAllConnection();
}

}  // namespace nimbra::client
