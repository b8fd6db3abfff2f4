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
#include <string>
#include <unordered_map>
#include <vector>

#include "common/encoding.h"
#include "common/mutex.h"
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
  struct Member;

 public:
  // Delivers an event to one member; called on the broadcasting thread, so
  // it must only queue the event, never wait for the member.
  using Push = std::function<void(const RoomEvent&)>;

  RoomService() = default;
  ~RoomService();
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  // A member as its front end holds it, for requests without a look-up.
  class MemberRef {
   public:
    MemberRef() = default;

   private:
    friend class RoomService;
    explicit MemberRef(std::shared_ptr<Member> member) : _member(std::move(member)) {}
    std::shared_ptr<Member> _member;
  };

  // A member is whoever holds the id: a TCP connection, or an HTTP session.
  // `push` may be empty (HTTP members get no events).
  MemberRef addMember(const std::string& id, Push push);
  // Leaves the member's room (telling the others) and forgets it.
  void removeMember(const std::string& id);

  // A request of the member with that id (one is made on first use).
  Reply handle(const std::string& member, const std::string& command,
               const std::shared_ptr<nimbra::client::ITObject>& params);
  // A request of a member addMember gave; the member table is not touched,
  // so a connection's requests share no lock with other members'.
  Reply handle(const MemberRef& member, const std::string& command,
               const std::shared_ptr<nimbra::client::ITObject>& params);

 private:
  // A member's place in a room, with the name it had when it took it (or
  // logged in again), so listing a room reads no other member's state.
  struct Seat {
    std::shared_ptr<Member> member;
    std::string user;
  };
  using Seats = std::shared_ptr<const std::vector<Seat>>;

  struct Room {
    explicit Room(std::string roomName) : name(std::move(roomName)) {}
    const std::string name;
    common::Mutex lock;
    Seats seats ROOMSHELL_GUARDED_BY(lock) = std::make_shared<const std::vector<Seat>>();
    // Set as the last member leaves and the room leaves the table; a joiner
    // that finds it so looks the name up again.
    bool closed ROOMSHELL_GUARDED_BY(lock) = false;
  };

  struct Member {
    Member(std::string memberId, Push memberPush)
        : id(std::move(memberId)), push(std::move(memberPush)) {}
    const std::string id;
    const Push push;
    common::Mutex lock;  // held for each of the member's requests
    std::string user ROOMSHELL_GUARDED_BY(lock);
    std::shared_ptr<Room> room ROOMSHELL_GUARDED_BY(lock);
  };

  std::shared_ptr<Member> _member(const std::string& id) ROOMSHELL_EXCLUDES(_membersLock);
  Reply _login(Member& m, const nimbra::client::ITObject* params) ROOMSHELL_REQUIRES(m.lock);
  Reply _join(const std::shared_ptr<Member>& m, const nimbra::client::ITObject* params)
      ROOMSHELL_REQUIRES(m->lock);
  Reply _leave(Member& m) ROOMSHELL_REQUIRES(m.lock);
  Reply _chat(Member& m, const nimbra::client::ITObject* params) ROOMSHELL_REQUIRES(m.lock);
  // The room of that name, made when there is none.
  std::shared_ptr<Room> _room(const std::string& name) ROOMSHELL_EXCLUDES(_roomsLock);
  // Pushes to every seat but `except`'s.
  static void _broadcast(const Seats& seats, const Member* except, const RoomEvent& event);

  common::Mutex _membersLock;
  std::unordered_map<std::string, std::shared_ptr<Member>> _members
      ROOMSHELL_GUARDED_BY(_membersLock);
  common::Mutex _roomsLock;
  std::unordered_map<std::string, std::shared_ptr<Room>> _rooms ROOMSHELL_GUARDED_BY(_roomsLock);
};

}  // namespace room_server
