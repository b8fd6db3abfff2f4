#include "tools/server/room_service.h"

#include <optional>

#include "net/t_array.h"

namespace room_server {

using nimbra::client::ITObject;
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
  if (type == TDataType::INT || type == TDataType::LONG) return params->get("room").ToString();
  return Text(params, "room");
}

Reply Result(int32_t code, const std::string& message) {
  auto p = std::make_shared<TObject>();
  p->putString("error", message);
  return {code, p};
}

}  // namespace

void RoomService::addMember(const std::string& id, Push push) {
  std::lock_guard<std::mutex> lock(_lock);
  _members[id].push = std::move(push);
}

void RoomService::removeMember(const std::string& id) {
  std::lock_guard<std::mutex> lock(_lock);
  auto it = _members.find(id);
  if (it == _members.end()) return;
  _leave(id, it->second);
  _members.erase(it);
}

Reply RoomService::handle(const std::string& member, const std::string& command,
                          const std::shared_ptr<ITObject>& params) {
  std::lock_guard<std::mutex> lock(_lock);
  Member& m = _members[member];
  if (command == "echo") return {kOk, params};
  if (command == "login") return _login(m, params.get());
  if (command == "join_room") return _join(member, m, params.get());
  if (command == "leave_room") return _leave(member, m);
  if (command == "chat") return _chat(m, params.get());
  return Result(kUnknownCommand, "unknown command: " + command);
}

Reply RoomService::_login(Member& m, const ITObject* params) {
  std::optional<std::string> user = Text(params, "user");
  if (!user) return Result(kBadRequest, "login needs a user");
  m.user = *user;
  auto p = std::make_shared<TObject>();
  p->putString("user", m.user);
  return {kOk, p};
}

Reply RoomService::_join(const std::string& id, Member& m, const ITObject* params) {
  if (m.user.empty()) return Result(kNotLoggedIn, "not logged in");
  std::optional<std::string> room = RoomId(params);
  if (!room) return Result(kBadRequest, "join_room needs a room");
  if (!m.room.empty()) _leave(id, m);
  m.room = *room;
  _rooms[m.room].insert(id);
  auto joined = std::make_shared<TObject>();
  joined->putString("room", m.room);
  joined->putString("user", m.user);
  _broadcast(m.room, id, "member_joined", joined);
  auto members = std::make_shared<TArray>();
  for (const std::string& other : _rooms[m.room]) members->addString(_members[other].user);
  auto p = std::make_shared<TObject>();
  p->putString("room", m.room);
  p->putTArray("members", members);
  return {kOk, p};
}

Reply RoomService::_leave(const std::string& id, Member& m) {
  if (m.room.empty()) return Result(kNotInRoom, "not in a room");
  const std::string room = m.room;
  m.room.clear();
  auto it = _rooms.find(room);
  if (it != _rooms.end()) {
    it->second.erase(id);
    if (it->second.empty()) _rooms.erase(it);
  }
  auto left = std::make_shared<TObject>();
  left->putString("room", room);
  left->putString("user", m.user);
  _broadcast(room, id, "member_left", left);
  auto p = std::make_shared<TObject>();
  p->putString("room", room);
  return {kOk, p};
}

Reply RoomService::_chat(Member& m, const ITObject* params) {
  if (m.user.empty()) return Result(kNotLoggedIn, "not logged in");
  if (m.room.empty()) return Result(kNotInRoom, "not in a room");
  std::optional<std::string> text = Text(params, "text");
  if (!text) return Result(kBadRequest, "chat needs a text");
  auto line = std::make_shared<TObject>();
  line->putString("room", m.room);
  line->putString("user", m.user);
  line->putString("text", *text);
  _broadcast(m.room, "", "chat", line);
  auto p = std::make_shared<TObject>();
  p->putInt("delivered", static_cast<int32_t>(_rooms[m.room].size()));
  return {kOk, p};
}

void RoomService::_broadcast(const std::string& room, const std::string& except,
                             const std::string& command, const std::shared_ptr<ITObject>& params) {
  auto it = _rooms.find(room);
  if (it == _rooms.end()) return;
  for (const std::string& id : it->second) {
    if (id == except) continue;
    auto member = _members.find(id);
    if (member != _members.end() && member->second.push) member->second.push(command, params);
  }
}

}  // namespace room_server
