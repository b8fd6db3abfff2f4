/*
 * Keeps a process-wide table of permission rules and requests. Nothing is scheduled: a request
 * stores its time, and the permission check compares that with the clock whenever it is asked.
 */
#include "engine/permission.h"

#include "engine/engine.h"
#include "engine/time.h"

namespace engine {
namespace {

struct Entry {
  Permission::Rule rule;
  // Empty until the first request, which a time of 0 could not express.
  std::optional<double> requested_at;
  int requests = 0;
};

std::map<std::string, Entry, std::less<>>& Entries() {
  static std::map<std::string, Entry, std::less<>> entries;
  return entries;
}

double Now() { return Engine::TryCurrent() != nullptr ? Time::realtimeSinceStartup() : 0; }

}  // namespace

void Permission::Configure(std::map<std::string, Rule, std::less<>> rules) {
  auto& entries = Entries();
  entries.clear();
  for (auto& [name, rule] : rules) entries[name].rule = rule;
}

bool Permission::HasUserAuthorizedPermission(std::string_view name) {
  auto& entries = Entries();
  auto it = entries.find(name);
  if (it == entries.end()) return true;
  const Entry& e = it->second;
  if (e.rule.granted) return true;
  // Denied with a delay of 2 and first requested at 3, it counts as granted from 5 on.
  return e.rule.grant_delay && e.requested_at && Now() - *e.requested_at >= *e.rule.grant_delay;
}

void Permission::RequestUserPermission(std::string_view name) {
  // An unconfigured name gets an entry with the default rule, so it stays granted while its
  // requests are counted.
  Entry& e = Entries()[std::string(name)];
  ++e.requests;
  // Later requests keep the first time, so asking again does not postpone the grant.
  if (!e.requested_at) e.requested_at = Now();
}

int Permission::requestCount(std::string_view name) {
  auto& entries = Entries();
  auto it = entries.find(name);
  return it == entries.end() ? 0 : it->second.requests;
}

}  // namespace engine
