-- The room: the table, who sits at it, the chat, and the game modes that
-- come as extension modules of the release.
local log = require("game.log")
local media = require("game.media")
local modes = require("game.modes")
local net = require("game.net")
local screens = require("game.screens")

local room = {}

local MAX_LINES = 20

-- What the room keeps while the player is in it, across screen changes.
local state = nil

function room.reset()
  state = nil
end

function room.join(app, params)
  local id = params.room
  if type(id) ~= "string" and type(id) ~= "number" then id = app.roomId end
  state = { id = tostring(id), members = {}, lines = {}, assetsShown = false }
  for _, user in ipairs(net.names(params.members)) do state.members[user] = true end
  room.enter(app)
end

local function memberText()
  local names = {}
  for user in pairs(state.members) do names[#names + 1] = user end
  table.sort(names)
  return "在座：" .. table.concat(names, "、"), #names
end

local SEATS = 4

-- Who sits where: the members in name order on the seats around the table.
local function refreshSeats()
  local names = {}
  for user in pairs(state.members) do names[#names + 1] = user end
  table.sort(names)
  for i = 1, SEATS do
    local seat = screens.child("seat" .. (i - 1))
    local label = seat and seat:asCom():GetChild("name")
    if label then label:asTextField().text = names[i] or "空位" end
  end
end

local function refreshMembers()
  local text = memberText()
  screens.setText("tex_members", text)
  refreshSeats()
end

-- The newest chat lines stay in view.
local function scrollChat(list)
  local chat = list:asList()
  if chat.scrollOffset ~= nil then chat.scrollOffset = chat.contentHeight end
end

local function addLine(text)
  local lines = state.lines
  lines[#lines + 1] = text
  if #lines > MAX_LINES then table.remove(lines, 1) end
  local list = screens.child("list_chat")
  if list then
    local item = list:asList():AddItemFromPool()
    item:GetChild("n0"):asTextField().text = text
    scrollChat(list)
  end
end

-- The table's texture and a seat made from the prefab, loaded from the
-- release's asset bundles once per visit.
local function showTable()
  if state.assetsShown then return end
  state.assetsShown = true
  local ResourcesManager = nimbra.host.ResourcesManager
  local felt = ResourcesManager.LoadObject("base/embed/textures/table.png", "Texture")
  if felt then
    log.info("table texture %s %dx%d", felt.name, felt.width, felt.height)
  else
    log.warn("table texture missing from the release")
  end
  local seat = ResourcesManager.LoadObject("base/embed/prefabs/seat.prefab", "Prefab")
  if seat and Game and Game.Utils and Game.Utils.CopyPrefab then
    local object = Game.Utils.CopyPrefab(seat)
    log.info("seat placed: %s", object and object.name or "nothing")
  elseif seat then
    log.info("seat prefab %s loaded", seat.name)
  else
    log.warn("seat prefab missing from the release")
  end
end

function room.enter(app)
  if not screens.show("Room") then return end
  screens.setText("tex_room", "房间 " .. state.id)
  refreshMembers()
  local list = screens.child("list_chat")
  if list then
    for _, text in ipairs(state.lines) do
      list:asList():AddItemFromPool():GetChild("n0"):asTextField().text = text
    end
    scrollChat(list)
  end
  showTable()
  screens.setPage("state", 0)
  screens.onClick("btn_send", function() room.sendChat(app) end)
  screens.onClick("btn_leave", function() room.leave(app) end)
  screens.onClick("btn_mode", function()
    screens.setPage("state", 1)
    modes.open(app, "extend/duel", "骰子模式", function(value)
      local bar = screens.child("pb_mode")
      if bar then bar:asSlider().value = value * 100 end
    end, function(ok)
      if not ok then screens.setPage("state", 0) end
    end)
  end)
end

function room.sendChat(app)
  local text = screens.getText("tex_input")
  if text == "" then return end
  screens.setText("tex_input", "")
  app.conn:send("chat", { text = text }, function(code, params)
    if code == 0 then
      app.stats.chats_sent = app.stats.chats_sent + 1
      log.info("chat delivered to %d", math.floor(tonumber(params.delivered) or 0))
    else
      screens.message("消息发送失败：" .. net.resultMessage(code))
    end
  end)
end

function room.leave(app)
  app.conn:send("leave_room", {}, function(code)
    if code ~= 0 and code ~= 4 then
      log.warn("leave_room: %s", net.resultMessage(code))
    end
    log.info("left room %s", state and state.id or "?")
    room.reset()
    app.toLobby()
  end)
end

-- Server events while in the room.
function room.event(app, command, params)
  if not state then return end
  if command == "chat" then
    local user, text = tostring(params.user), tostring(params.text)
    app.stats.chats_seen = app.stats.chats_seen + 1
    app.stats.seen[#app.stats.seen + 1] = { user = user, text = text }
    if text:sub(1, #media.VOICE_PREFIX) == media.VOICE_PREFIX then
      local name = text:sub(#media.VOICE_PREFIX + 1)
      log.info("voice message from %s: %s", user, name)
      addLine(user .. " 发来一条语音")
      -- Names are what Voice.EndRecord makes (digits, table and user id);
      -- anything else would reach into the voice service's other paths.
      if not name:match("^[%w_%-]+$") then
        log.warn("voice message from %s with an unusable name; ignored", user)
      elseif user ~= app.user then
        media.playVoice(app, user, name, function(seconds)
          if seconds then
            app.stats.voices_played = app.stats.voices_played + 1
            app.did(string.format("played the voice message of %s (%.1f s)", user, seconds))
          end
        end)
      end
      return
    end
    log.info("chat %s: %s", user, text)
    addLine(user .. "：" .. text)
  elseif command == "member_joined" then
    state.members[tostring(params.user)] = true
    log.info("%s joined the room", tostring(params.user))
    addLine(tostring(params.user) .. " 进入了房间")
    refreshMembers()
  elseif command == "member_left" then
    state.members[tostring(params.user)] = nil
    log.info("%s left the room", tostring(params.user))
    addLine(tostring(params.user) .. " 离开了房间")
    refreshMembers()
  else
    log.info("event %s", tostring(command))
  end
end

function room.memberCount()
  if not state then return 0 end
  local _, count = memberText()
  return count
end

function room.isIn()
  return state ~= nil
end

return room
