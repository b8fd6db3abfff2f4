-- A player that plays the game by pressing its buttons, for demonstrations
-- and headless runs. It looks at the shown screen every `think` seconds and
-- does the next thing a person would. The plan comes from the release
-- configuration, per player name ("*" for anyone):
--   "autoplay": {"think": 0.4,
--                "players": {"*": {"chat": ["hi"], "mode": "extend/duel",
--                                  "wait_members": 1, "wait_seconds": 20}}}
local clock = require("game.clock")
local log = require("game.log")
local room = require("game.room")
local screens = require("game.screens")

local autoplay = {}

local MAX_LOGINS = 3

local function shown(name)
  local child = screens.child(name)
  return child ~= nil and child:IsShownOnScreen()
end

function autoplay.attach(app, settings)
  local self = {
    app = app,
    think = tonumber(settings.think) or 0.4,
    players = type(settings.players) == "table" and settings.players or {},
    nextAt = 0,
    logins = 0,
    chatIndex = 1,
    modeDone = false,
    rolled = false,
    roomDone = false,
    waitingSince = nil,
  }
  log.info("autoplay on")
  return setmetatable(self, { __index = autoplay })
end

function autoplay:plan()
  return self.players[self.app.user or ""] or self.players["*"] or {}
end

function autoplay:notify(event)
  if event == "duel_rolled" then self.rolled = true end
  if event == "mode_ended" then self.modeDone = true end
end

function autoplay:login()
  if not shown("btn_login") then return end
  if self.logins >= MAX_LOGINS then
    log.warn("autoplay: login failed %d times, giving up", self.logins)
    self.app.quit()
    return
  end
  self.logins = self.logins + 1
  screens.press("btn_login")
end

function autoplay:lobby()
  if not shown("btn_join") then return end
  if self.roomDone then
    screens.press("btn_quit")
  else
    screens.press("btn_join")
  end
end

function autoplay:room()
  local plan = self:plan()
  local app = self.app
  -- Wait for the others the plan expects, but not for ever.
  local want = tonumber(plan.wait_members) or 1
  if room.memberCount() < want then
    self.waitingSince = self.waitingSince or clock.now()
    if clock.now() - self.waitingSince < (tonumber(plan.wait_seconds) or 20) then return end
    log.warn("autoplay: %d of %d players came; going on", room.memberCount(), want)
  end
  local lines = type(plan.chat) == "table" and plan.chat or {}
  if self.chatIndex <= #lines then
    screens.setText("tex_input", tostring(lines[self.chatIndex]))
    self.chatIndex = self.chatIndex + 1
    screens.press("btn_send")
    return
  end
  if plan.mode and not self.modeDone then
    if shown("btn_mode") then screens.press("btn_mode") end
    return
  end
  -- Leave once our messages have come back from the server.
  if app.stats.chats_sent < #lines then return end
  self.roomDone = true
  screens.press("btn_leave")
end

function autoplay:duel()
  if not self.rolled then
    if shown("btn_roll") and not self.rollPressed then
      self.rollPressed = true
      screens.press("btn_roll")
    end
    return
  end
  self.modeDone = true
  screens.press("btn_back")
end

local STEPS = { Login = autoplay.login, Lobby = autoplay.lobby, Room = autoplay.room, Duel = autoplay.duel }

function autoplay:update()
  local now = clock.now()
  if now < self.nextAt then return end
  self.nextAt = now + self.think
  if screens.hasMessage() then
    screens.press("btn_ok")
    return
  end
  local _, name = screens.current()
  local step = STEPS[name]
  if step then step(self) end
end

return autoplay
