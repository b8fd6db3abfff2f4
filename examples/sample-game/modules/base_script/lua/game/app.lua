-- The game's flow: login, the server session, lobby and room, the
-- extension modes, and quitting with a summary of the session.
local clock = require("game.clock")
local config = require("game.config")
local lobby = require("game.lobby")
local log = require("game.log")
local login = require("game.login")
local modes = require("game.modes")
local net = require("game.net")
local record = require("game.record")
local room = require("game.room")
local screens = require("game.screens")
local store = require("game.store")

local app = {}

local BASE_MODULES = { "base/base_script", "base/embed" }

app.stats = { chats_sent = 0, chats_seen = 0, voices_played = 0, modes = {}, did = {}, seen = {} }

-- What the player did, for the summary.
function app.did(what)
  app.stats.did[#app.stats.did + 1] = what
end

-- Whether someone else said `text` at the table.
function app.sawChat(text)
  for _, line in ipairs(app.stats.seen) do
    if line.user ~= app.user and line.text == text then return true end
  end
  return false
end

function app.start()
  math.randomseed(math.floor(clock.now() * 1000) + 7)
  local settings, problem = config.load()
  if not settings then
    log.error("cannot start: %s", problem)
    screens.message("游戏配置有误，请更新后重试")
    return
  end
  app.config = settings
  nimbra.client.NetManager.UseValidateHandshake = settings.validate
  if settings.silence_seconds then
    -- A phone's link drops without a word: a server silent this long is
    -- gone. Pings (every WriteTimeOut seconds) keep a live one talking.
    nimbra.client.NetManager.ReadTimeOut = settings.silence_seconds
    nimbra.client.NetManager.WriteTimeOut = 1
  end
  -- What this session did before a restart of the game.
  local before = store.load("session")
  if before and type(before.did) == "table" then
    for _, what in ipairs(before.did) do app.did(tostring(what)) end
  end
  local last = record.load()
  if last then
    log.info("last game: player %s, room %s, %d requests", last.player or "-", last.room or "-",
             last.requests or 0)
  end
  local roomId = GameApplication.Instance:GetRoomID()
  app.roomId = (roomId ~= nil and roomId ~= "") and roomId or settings.default_room
  log.info("game started: %s, room server %s, room %s", settings.build.label, settings.room_server,
           app.roomId)
  if settings.autoplay then
    app.player = require("game.autoplay").attach(app, settings.autoplay)
  end
  login.enter(app)
end

function app.update()
  clock.update()
  if app.conn then app.conn:update() end
  modes.update(app)
  if app.player then app.player:update() end
end

function app.paused(paused)
  log.info(paused and "paused" or "resumed")
end

function app.notify(event, ...)
  if app.player then app.player:notify(event, ...) end
end

local handlers = {}

function handlers.connected(conn)
  -- Every new connection starts a new server session.
  conn:send("login", { user = app.code }, function(code, params)
    if code ~= 0 then
      log.warn("server login refused: %s", net.resultMessage(code))
      app.loggedIn = false
      screens.message("登录服务器失败：" .. net.resultMessage(code), function() app.toLogin() end)
      return
    end
    app.loggedIn = true
    app.user = tostring(params.user or app.code)
    log.info("logged in as %s", app.user)
    if room.isIn() then
      -- Back after a dropped connection: take the seat again.
      lobby.join(app)
    else
      app.toLobby()
    end
  end)
end

function handlers.lost(conn, code, message, retrying)
  app.loggedIn = false
  if retrying then
    local _, name = screens.current()
    if name == "Lobby" then lobby.online(false) end
    return
  end
  screens.message(message, function() app.toLogin() end)
end

function handlers.event(conn, command, params)
  room.event(app, command, params)
end

-- The WeChat login gave a code: the room server takes it as the player's
-- name in this sample.
function app.signedIn(code)
  app.code = code
  if app.conn then app.conn:close() end
  app.conn = net.new(app.config.room_server, app.config.game_id, handlers)
  app.conn:connect()
end

function app.toLogin()
  if app.conn then app.conn:close() end
  app.conn = nil
  app.loggedIn = false
  room.reset()
  modes.reset()
  login.enter(app)
end

function app.relogin()
  log.warn("the server session was lost; logging in again")
  app.toLogin()
end

function app.toLobby()
  lobby.enter(app)
end

function app.enterRoom(params)
  room.join(app, params)
end

function app.backToRoom()
  app.notify("mode_ended")
  room.enter(app)
end

local function moduleList()
  local seen, out = {}, {}
  local paths = {}
  for _, path in ipairs(BASE_MODULES) do paths[#paths + 1] = path end
  for _, path in ipairs(app.stats.modes) do paths[#paths + 1] = path end
  for _, path in ipairs(paths) do
    if not seen[path] then
      seen[path] = true
      local version = Hotupdate.GetLocalVersion(path)
      out[#out + 1] = path .. " " .. (version and version:ToString() or "not loaded")
    end
  end
  return table.concat(out, ", ")
end

function app.summary()
  local conn = app.conn
  local s = conn and conn.stats or { requests = 0, answered = 0, failed = 0, events = 0 }
  local average = conn and conn:averageRoundTrip()
  local rtt = average and string.format("%.1f ms average (%.1f to %.1f)", average, s.rtt_min, s.rtt_max)
    or "none measured"
  log.info("summary: player %s, room %s", tostring(app.user or app.code), tostring(app.roomId))
  log.info("summary: %d requests, %d answered, %d failed; round trip %s; ping %s ms",
           s.requests, s.answered, s.failed, rtt, tostring(conn and conn:pingTime() or "-"))
  log.info("summary: %d chat messages sent, %d seen, %d voice messages played, %d server events",
           app.stats.chats_sent, app.stats.chats_seen, app.stats.voices_played, s.events)
  log.info("summary: modules %s", moduleList())
  if #app.stats.did > 0 then log.info("summary: did %s", table.concat(app.stats.did, "; ")) end
end

-- Restarts the whole game from the shell's start-up, as after an update:
-- the connection goes first, since the Lua program that owns it goes too.
function app.restart()
  log.info("restarting the game")
  app.did("restarted the game")
  store.save("session", { did = app.stats.did })
  if app.conn then app.conn:close() end
  app.conn = nil
  screens.clear()
  clock.clear()
  GameApplication.Instance:RestartGame()
end

function app.quit()
  log.info("quitting")
  store.remove("session")
  app.summary()
  local s = app.conn and app.conn.stats or { requests = 0, answered = 0 }
  record.save({ player = tostring(app.user or app.code or ""), room = tostring(app.roomId or ""),
                finished_at = math.floor(os.time()), requests = s.requests, answered = s.answered,
                chats_sent = app.stats.chats_sent, did = app.stats.did, outcome = "QUIT" })
  if app.conn then app.conn:close() end
  app.conn = nil
  engine.Application.Quit()
end

return app
