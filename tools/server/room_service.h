// RoomService: the commands of the reference room server, shared by its TCP
// and HTTP front ends. Members log in, join and leave rooms and chat; a
// chat line is pushed as an event to every member of the room, the sender
// included.
//
// Result codes: 0 ok, 1 unknown command, 2 bad parameters, 3 not logged
// in, 4 not in a room.
//
// Threads: any number of front-end threads call it at once. A member's
// requests are taken one at a time (its own lock). A room's lock covers
// only its member list, which a join or leave replaces whole, so an event
// goes out to a snapshot of the room with no room lock held and work in one
// room never waits for another room; login and echo touch no room at all.
// Locks are taken member, then room, then the room table, and the member
// table alone; a Push never calls back into the service, so a slow member
// can hold up nobody but its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/encoding.h"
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

// One event of a broadcast, handed to every member it reaches. Its TCP
// frame is encoded by the first member that asks for it and shared by the
// others, so a room of a thousand costs one encoding per event. Lives only
// for the broadcast and is used by the broadcasting thread alone.
class RoomEvent {
 public:
  using Frame = std::shared_ptr<const common::Bytes>;

  RoomEvent(std::string command, std::shared_ptr<nimbra::client::ITObject> params)
      : _command(std::move(command)), _params(std::move(params)) {}

  const std::string& command() const { return _command; }
  const std::shared_ptr<nimbra::client::ITObject>& params() const { return _params; }
  // The event frame with the given compression threshold.
  Frame frame(int32_t compressionThreshold) const;

 private:
  std::string _command;
  std::shared_ptr<nimbra::client::ITObject> _params;
  mutable Frame _frame;
  mutable int32_t _threshold = 0;
};

class RoomService {
 public:
  // Delivers an event to one member; called on the broadcasting thread, so
  // it must only queue the event, never wait for the member.
  using Push = std::function<void(const RoomEvent&)>;

  RoomService() = default;
  ~RoomService();
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  // A member is whoever holds the id: a TCP connection, or an HTTP session.
  // `push` may be empty (HTTP members get no events).
  void addMember(const std::string& id, Push push);
  // Leaves the member's room (telling the others) and forgets it.
  void removeMember(const std::string& id);

  Reply handle(const std::string& member, const std::string& command,
               const std::shared_ptr<nimbra::client::ITObject>& params);

 private:
  struct Member;
  struct Room;
  // A member's place in a room, with the name it had when it took it (or
  // logged in again), so listing a room reads no other member's state.
  struct Seat {
    std::shared_ptr<Member> member;
    std::string user;
  };
  using Seats = std::shared_ptr<const std::vector<Seat>>;

  std::shared_ptr<Member> _member(const std::string& id);
  Reply _login(Member& m, const nimbra::client::ITObject* params);
  Reply _join(const std::shared_ptr<Member>& m, const nimbra::client::ITObject* params);
  Reply _leave(Member& m);
  Reply _chat(Member& m, const nimbra::client::ITObject* params);
  // The room of that name, made when there is none.
  std::shared_ptr<Room> _room(const std::string& name);
  // Pushes to every seat but `except`'s.
  static void _broadcast(const Seats& seats, const Member* except, const RoomEvent& event);

  std::mutex _membersLock;
  std::unordered_map<std::string, std::shared_ptr<Member>> _members;
  std::mutex _roomsLock;
  std::unordered_map<std::string, std::shared_ptr<Room>> _rooms;
};

}  // namespace room_server
