/*
 * Runs the room commands for members and pushes the resulting events to the others in a room.
 * handle finds the member, holds its lock for the whole command and dispatches to a handler, which
 * takes the room's lock and, to drop an empty room, the room table's lock after it; new code must
 * keep that order. A room's seat list is never changed once it is set: join, leave and login put a
 * new list in its place. A broadcast can therefore copy the pointer under the room's lock and walk
 * the list after releasing it.
 */
#include "tools/server/room_service.h"

#include <optional>

#include "net/io_handler.h"
#include "net/packet.h"
#include "net/system_controller.h"
#include "net/t_array.h"

namespace room_server {

using nimbra::client::IOHandler;
using nimbra::client::ITObject;
using nimbra::client::Packet;
using nimbra::client::SystemController;
using nimbra::client::TArray;
using nimbra::client::TDataType;
using nimbra::client::TObject;

namespace {

// A non-empty text under `key`, or nullopt (absent, empty or another type).
std::optional<std::string> Text(const ITObject* params, const char* key) {
  if (params == nullptr || !params->containsKey(key)) return std::nullopt;
  if (params->get(key).getTypeId() != TDataType::STRING) return std::nullopt;
  std::optional<std::string> value = params->getString(key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A room id given as text or as an integer.
std::optional<std::string> RoomId(const ITObject* params) {
  if (params == nullptr || !params->containsKey("room")) return std::nullopt;
  const TDataType type = params->get("room").getTypeId();
  // An integer id becomes its text because rooms are keyed by text; types other than integer and
  // text end as nullopt in Text.
  if (type == TDataType::INT || type == TDataType::LONG) return params->get("room").ToString();
  return Text(params, "room");
}

Reply Result(int32_t code, const std::string& message) {
  auto p = std::make_shared<TObject>();
  p->putString("error", message);
  return {code, p};
}

std::shared_ptr<TObject> RoomAndUser(const std::string& room, const std::string& user) {
  auto p = std::make_shared<TObject>();
  p->putString("room", room);
  p->putString("user", user);
  return p;
}

}  // namespace

RoomEvent::Frame RoomEvent::frame(int32_t compressionThreshold) const {
  // Recipients with the same threshold share one encoded frame. Only the last encoding is kept:
  // thresholds 1024, 1024, 2048 encode twice, but 1024, 2048, 1024 three times. The cache takes no
  // lock, so an event must not be framed from two threads at once.
  if (_frame && _threshold == compressionThreshold) return _frame;
  auto event = std::make_shared<TObject>();
  event->putString(SystemController::REQUEST_CMD, _command);
  if (_params) event->putTObject(SystemController::REQUEST_PARM, _params);
  Packet packet;
  packet.actionID = SystemController::ACTION_EVENT_CMD;
  packet.parameters = event;
  _frame =
      std::make_shared<const common::Bytes>(IOHandler::encodeFrame(packet, compressionThreshold));
  _threshold = compressionThreshold;
  return _frame;
}

RoomService::~RoomService() {
  // Seats hold their members and members their rooms; break the cycle of
  // whoever is still seated (HTTP sessions are never removed).
  common::MutexLock roomsLock(_roomsLock);
  for (auto& [name, room] : _rooms) {
    common::MutexLock lock(room->lock);
    room->seats.reset();
  }
  common::MutexLock membersLock(_membersLock);
  for (auto& [id, member] : _members) {
    common::MutexLock lock(member->lock);
    member->room.reset();
  }
}

RoomService::MemberRef RoomService::addMember(const std::string& id, Push push) {
  auto member = std::make_shared<Member>(id, std::move(push));
  common::MutexLock lock(_membersLock);
  _members[id] = member;
  return MemberRef(member);
}

void RoomService::removeMember(const std::string& id) {
  // Declared before the member's lock so that it outlives it. The table's lock is released before
  // the member's is taken, so a member busy with a long command does not hold up look-ups of
  // others.
  std::shared_ptr<Member> member;
  {
    common::MutexLock lock(_membersLock);
    auto it = _members.find(id);
    if (it == _members.end()) return;
    member = std::move(it->second);
    _members.erase(it);
  }
  common::MutexLock lock(member->lock);
  if (member->room) _leave(*member);
}

std::shared_ptr<RoomService::Member> RoomService::_member(const std::string& id) {
  common::MutexLock lock(_membersLock);
  std::shared_ptr<Member>& member = _members[id];
  // A member first named by its id has no push function, and _broadcast passes it over.
  if (!member) member = std::make_shared<Member>(id, Push());
  return member;
}

Reply RoomService::handle(const std::string& member, const std::string& command,
                          const std::shared_ptr<ITObject>& params) {
  // Answered before the look-up, so an echo adds no member to the table.
  if (command == "echo") return {kOk, params};
  return handle(MemberRef(_member(member)), command, params);
}

Reply RoomService::handle(const MemberRef& member, const std::string& command,
                          const std::shared_ptr<ITObject>& params) {
  if (command == "echo") return {kOk, params};
  const std::shared_ptr<Member>& m = member._member;
  // Guards user and room, and makes one member's commands run one after another.
  common::MutexLock lock(m->lock);
  if (command == "login") return _login(*m, params.get());
  if (command == "join_room") return _join(m, params.get());
  if (command == "leave_room") return _leave(*m);
  if (command == "chat") return _chat(*m, params.get());
  return Result(kUnknownCommand, "unknown command: " + command);
}

Reply RoomService::_login(Member& m, const ITObject* params) {
  std::optional<std::string> user = Text(params, "user");
  if (!user) return Result(kBadRequest, "login needs a user");
  m.user = *user;
  if (m.room) {
    // The room lists the member by its new name from now on.
    Room& room = *m.room;
    common::MutexLock lock(room.lock);
    // A broadcast may still be walking the old list, so the name is changed in a copy. The others
    // in the room get no event about it.
    auto seats = std::make_shared<std::vector<Seat>>(*room.seats);
    for (Seat& seat : *seats) {
      if (seat.member.get() == &m) seat.user = m.user;
    }
    room.seats = std::move(seats);
  }
  auto p = std::make_shared<TObject>();
  p->putString("user", m.user);
  return {kOk, p};
}

std::shared_ptr<RoomService::Room> RoomService::_room(const std::string& name) {
  common::MutexLock lock(_roomsLock);
  std::shared_ptr<Room>& room = _rooms[name];
  if (!room) room = std::make_shared<Room>(name);
  return room;
}

Reply RoomService::_join(const std::shared_ptr<Member>& m, const ITObject* params) {
  if (m->user.empty()) return Result(kNotLoggedIn, "not logged in");
  std::optional<std::string> name = RoomId(params);
  if (!name) return Result(kBadRequest, "join_room needs a room");
  // Comes after the checks, so a refused request leaves the member where it was. Joining the
  // current room again also passes through here: the others see member_left, then member_joined.
  if (m->room) _leave(*m);
  Seats seats;
  for (;;) {
    std::shared_ptr<Room> room = _room(*name);
    common::MutexLock lock(room->lock);
    // _leave sets closed and removes the room from the table under one hold of this lock, so the
    // next _room call cannot return the same closed room and the loop moves on to a fresh one.
    if (room->closed) continue;  // emptied between the look-up and the lock
    auto joined = std::make_shared<std::vector<Seat>>();
    joined->reserve(room->seats->size() + 1);
    *joined = *room->seats;
    joined->push_back(Seat{m, m->user});
    room->seats = std::move(joined);
    seats = room->seats;
    m->room = std::move(room);
    break;
  }
  // Sent once the room's lock is released. The joiner is left out because its answer lists the
  // members, itself last: joining a room of a and b, c gets a, b, c.
  _broadcast(seats, m.get(), RoomEvent("member_joined", RoomAndUser(*name, m->user)));
  auto members = std::make_shared<TArray>();
  for (const Seat& seat : *seats) members->addString(seat.user);
  auto p = std::make_shared<TObject>();
  p->putString("room", *name);
  p->putTArray("members", members);
  return {kOk, p};
}

// The caller holds the member's lock. _join and removeMember call this too and ignore the reply.
Reply RoomService::_leave(Member& m) {
  if (!m.room) return Result(kNotInRoom, "not in a room");
  const std::shared_ptr<Room> room = std::move(m.room);
  m.room.reset();
  Seats seats;
  {
    common::MutexLock lock(room->lock);
    auto left = std::make_shared<std::vector<Seat>>();
    left->reserve(room->seats->size());
    for (const Seat& seat : *room->seats) {
      // Compared by member, not by name, since two members may log in as the same user.
      if (seat.member.get() != &m) left->push_back(seat);
    }
    room->seats = std::move(left);
    seats = room->seats;
    if (seats->empty()) {
      room->closed = true;
      common::MutexLock tableLock(_roomsLock);
      auto it = _rooms.find(room->name);
      // Only this very room is erased, never another one that stands under the same name.
      if (it != _rooms.end() && it->second == room) _rooms.erase(it);
    }
  }
  _broadcast(seats, &m, RoomEvent("member_left", RoomAndUser(room->name, m.user)));
  auto p = std::make_shared<TObject>();
  p->putString("room", room->name);
  return {kOk, p};
}

Reply RoomService::_chat(Member& m, const ITObject* params) {
  if (m.user.empty()) return Result(kNotLoggedIn, "not logged in");
  if (!m.room) return Result(kNotInRoom, "not in a room");
  std::optional<std::string> text = Text(params, "text");
  if (!text) return Result(kBadRequest, "chat needs a text");
  Room& room = *m.room;
  Seats seats;
  {
    common::MutexLock lock(room.lock);
    seats = room.seats;
  }
  auto line = RoomAndUser(room.name, m.user);
  line->putString("text", *text);
  // With no exception given, the sender gets its own line too.
  _broadcast(seats, nullptr, RoomEvent("chat", line));
  auto p = std::make_shared<TObject>();
  // Counts seats, not pushes: with three seated, one of them without a push function, the answer
  // is 3 while two are pushed to.
  p->putInt("delivered", static_cast<int32_t>(seats->size()));
  return {kOk, p};
}

// Works on the list as it was when copied, so a member who leaves meanwhile can still get the
// event; its seat in that list keeps it alive. The push functions run while the acting member's
// lock is held.
void RoomService::_broadcast(const Seats& seats, const Member* except, const RoomEvent& event) {
  for (const Seat& seat : *seats) {
    if (seat.member.get() != except && seat.member->push) seat.member->push(event);
  }
}

}  // namespace room_server
