// RoomService: the commands of the reference room server, shared by its TCP
// and HTTP front ends. Members log in, join and leave rooms and chat; a
// chat line is pushed as an event to every member of the room, the sender
// included. Thread-safe: each front end calls it from its own threads.
//
// Result codes: 0 ok, 1 unknown command, 2 bad parameters, 3 not logged
// in, 4 not in a room.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "net/t_object.h"

namespace room_server {

constexpr int32_t kOk = 0;
constexpr int32_t kUnknownCommand = 1;
constexpr int32_t kBadRequest = 2;
constexpr int32_t kNotLoggedIn = 3;
constexpr int32_t kNotInRoom = 4;

struct Reply {
  int32_t result = kOk;
  std::shared_ptr<nimbra::client::ITObject> params;  // none: no "$p"
};

class RoomService {
 public:
  // Delivers an event (command, parameters) to one member.
  using Push = std::function<void(const std::string&, std::shared_ptr<nimbra::client::ITObject>)>;

  // A member is whoever holds the id: a TCP connection, or an HTTP session.
  // `push` may be empty (HTTP members get no events).
  void addMember(const std::string& id, Push push);
  // Leaves the member's room (telling the others) and forgets it.
  void removeMember(const std::string& id);

  Reply handle(const std::string& member, const std::string& command,
               const std::shared_ptr<nimbra::client::ITObject>& params);

 private:
  struct Member {
    std::string user;
    std::string room;
    Push push;
  };

  Reply _login(Member& m, const nimbra::client::ITObject* params);
  Reply _join(const std::string& id, Member& m, const nimbra::client::ITObject* params);
  Reply _leave(const std::string& id, Member& m);
  Reply _chat(Member& m, const nimbra::client::ITObject* params);
  // Pushes to every member of `room` but `except`.
  void _broadcast(const std::string& room, const std::string& except, const std::string& command,
                  const std::shared_ptr<nimbra::client::ITObject>& params);

  std::mutex _lock;
  std::map<std::string, Member> _members;
  std::map<std::string, std::set<std::string>> _rooms;
};

}  // namespace room_server
