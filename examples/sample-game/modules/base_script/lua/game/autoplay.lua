-- A player that plays the game by pressing its buttons, for demonstrations
-- and headless runs. Every `think` seconds it looks at the shown screen and
-- does what a person would: logs in, joins the room, works through its plan
-- of steps there, leaves and quits. Plans come from the release
-- configuration, by player name ("*" for anyone):
--   "autoplay": {"think": 0.4, "players": {"ann": {"steps": [
--       {"wait_members": 2}, {"chat": "hi"}, {"voice": 2}, {"wait_voice": 1},
--       {"screenshot": true}, {"share_picture": true}, {"mode": "extend/duel"},
--       {"wait_chat": "back"}, {"restart": true}, {"leave": true}]}}}
-- A waiting step gives up after "wait_seconds" (default 30). Where it is in
-- its plan survives a restart of the game (a local record), so a player
-- that restarts comes back and goes on with the next step.
local clock = require("game.clock")
local log = require("game.log")
local media = require("game.media")
local modes = require("game.modes")
local room = require("game.room")
local screens = require("game.screens")
local store = require("game.store")

local autoplay = {}

local MAX_LOGINS = 3
local RECORD = "autoplay"

local function shown(name)
  local child = screens.child(name)
  return child ~= nil and child:IsShownOnScreen()
end

function autoplay.attach(app, settings)
  local saved = store.load(RECORD) or {}
  local self = setmetatable({
    app = app,
    think = tonumber(settings.think) or 0.4,
    players = type(settings.players) == "table" and settings.players or {},
    nextAt = 0,
    logins = 0,
    step = tonumber(saved.step) or 1,
    restarts = tonumber(saved.restarts) or 0,
    busy = false,       -- a step is waiting for its result
    since = nil,        -- when the current waiting step began
    roomDone = false,
  }, { __index = autoplay })
  if self.restarts > 0 then
    log.info("autoplay goes on after restart %d at step %d", self.restarts, self.step)
  else
    log.info("autoplay on")
  end
  return self
end

function autoplay:steps()
  local plan = self.players[self.app.user or ""] or self.players["*"] or {}
  return type(plan.steps) == "table" and plan.steps or {}
end

function autoplay:notify(event)
  if event == "duel_rolled" then self.rolled = true end
end

function autoplay:advance()
  self.step = self.step + 1
  self.busy = false
  self.since = nil
end

-- A waiting step: true when it should go on waiting.
function autoplay:waiting(ready, what, step)
  if ready then return false end
  self.since = self.since or clock.now()
  if clock.now() - self.since < (tonumber(step.wait_seconds) or 30) then return true end
  log.warn("autoplay: gave up waiting for %s", what)
  return false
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

local ROOM_STEPS = {}

function ROOM_STEPS.chat(self, step)
  screens.setText("tex_input", tostring(step.chat))
  screens.press("btn_send")
  self:advance()
end

function ROOM_STEPS.wait_members(self, step)
  local want = tonumber(step.wait_members) or 1
  if self:waiting(room.memberCount() >= want, want .. " players", step) then return end
  self:advance()
end

function ROOM_STEPS.wait_chat(self, step)
  local text = tostring(step.wait_chat)
  if self:waiting(self.app.sawChat(text), "the chat message " .. text, step) then return end
  self:advance()
end

function ROOM_STEPS.wait_voice(self, step)
  local want = tonumber(step.wait_voice) or 1
  if self:waiting(self.app.stats.voices_played >= want, "a voice message", step) then return end
  self:advance()
end

function ROOM_STEPS.voice(self, step)
  self.busy = true
  local app = self.app
  media.recordVoice(app, tonumber(step.voice) or 2, function(name)
    if name then
      app.did("recorded voice message " .. name)
      app.conn:send("chat", { text = media.VOICE_PREFIX .. name }, function() end)
    end
    self:advance()
  end)
end

function ROOM_STEPS.screenshot(self)
  self.busy = true
  media.screenshot(function(ok)
    if ok then self.app.did("took a screenshot") end
    self:advance()
  end)
end

function ROOM_STEPS.share_picture(self)
  self.busy = true
  media.sharePicture(self.app, function(ok)
    if ok then self.app.did("made a share picture") end
    self:advance()
  end)
end

function ROOM_STEPS.mode(self, step)
  if self.modeStarted then
    -- Back in the room once the mode has ended, or has failed to load.
    -- While its module is being prepared the room stays on screen, for as
    -- long as a slow device or network takes.
    if modes.loading() then return end
    self.modeStarted = false
    self:advance()
    return
  end
  if shown("btn_mode") then
    self.modeStarted = true
    self.rolled = false
    self.rollPressed = false
    screens.press("btn_mode")
  end
end

function ROOM_STEPS.restart(self)
  self.restarts = self.restarts + 1
  self.step = self.step + 1
  store.save(RECORD, { step = self.step, restarts = self.restarts })
  self.busy = true
  self.app.restart()
end

function ROOM_STEPS.leave(self)
  -- Leave once our own messages have come back from the server.
  if self.app.conn and next(self.app.conn.pending) ~= nil then return end
  self.roomDone = true
  store.remove(RECORD)
  screens.press("btn_leave")
end

function autoplay:room()
  -- While the connection is down, wait for it to come back as a person would.
  if self.busy or not self.app.loggedIn then return end
  local steps = self:steps()
  local step = steps[self.step]
  if not step then
    ROOM_STEPS.leave(self)
    return
  end
  for kind, fn in pairs(ROOM_STEPS) do
    if step[kind] ~= nil then
      fn(self, step)
      return
    end
  end
  log.warn("autoplay: step %d is not understood; skipped", self.step)
  self:advance()
end

function autoplay:duel()
  if not self.rolled then
    if shown("btn_roll") and not self.rollPressed then
      self.rollPressed = true
      screens.press("btn_roll")
    end
    return
  end
  screens.press("btn_back")
end

local SCREENS = { Login = autoplay.login, Lobby = autoplay.lobby, Room = autoplay.room, Duel = autoplay.duel }

function autoplay:update()
  local now = clock.now()
  if now < self.nextAt then return end
  self.nextAt = now + self.think
  if screens.hasMessage() then
    screens.press("btn_ok")
    return
  end
  local _, name = screens.current()
  local fn = SCREENS[name]
  if fn then fn(self) end
end

return autoplay
