/*
 * Keeps each registered client twice, in a list that fixes the polling order and in a map for
 * lookup by id, both changed under _clientListLock. processEvents() walks a copy of the list
 * without the lock, so clients can come and go during the walk; one added then is first polled on
 * the next call.
 */
#include "net/net_manager.h"

#include <algorithm>

#include "net/main_thread_release.h"
#include "net/nimbra_client.h"

namespace nimbra::client {

void NetManager::addNetClient(const std::shared_ptr<NimbraClient>& client) {
  common::MutexLock lock(_clientListLock);
  _clientMap[client->getId()] = client;
  _clientList.push_back(client);
}

std::vector<std::shared_ptr<NimbraClient>> NetManager::clients() {
  common::MutexLock lock(_clientListLock);
  return _clientList;
}

void NetManager::_remove(const std::shared_ptr<NimbraClient>& client) {
  common::MutexLock lock(_clientListLock);
  auto it = _clientMap.find(client->getId());
  // Erases the id only while it still maps to this very client, so removing one client cannot
  // unregister another stored under the same id.
  if (it != _clientMap.end() && it->second == client) _clientMap.erase(it);
  _clientList.erase(std::remove(_clientList.begin(), _clientList.end(), client), _clientList.end());
}

void NetManager::processEvents() {
  // The walk holds its own references: a listener may kill or create
  // clients, and a client must outlive its own processEvent().
  for (const std::shared_ptr<NimbraClient>& client : clients()) {
    if (client->isKilled()) {
      _remove(client);
      // A failure status only sets the client's flags, so its worker and connection are still to
      // be stopped here.
      client->shutdownTransport();
    } else {
      client->processEvent();
    }
  }
  MainThreadRelease::releaseAll();
}

std::shared_ptr<NimbraClient> NetManager::getNetClient(int32_t id) {
  common::MutexLock lock(_clientListLock);
  auto it = _clientMap.find(id);
  return it == _clientMap.end() ? nullptr : it->second;
}

void NetManager::killConnection(int32_t id) {
  std::shared_ptr<NimbraClient> client = getNetClient(id);
  if (!client) return;
  client->killConnection();
  _remove(client);
}

void NetManager::killAllConnection() {
  std::vector<std::shared_ptr<NimbraClient>> dropped;
  {
    common::MutexLock lock(_clientListLock);
    for (const auto& client : _clientList) client->killConnection();
    dropped.swap(_clientList);
    _clientMap.clear();
  }
  // The clients (and the threads they join) go outside the lock.
  dropped.clear();
  MainThreadRelease::releaseAll();
}

}  // namespace nimbra::client
