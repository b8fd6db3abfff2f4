-- hello-room: a small complete room game. A title, two buttons, a room on
-- roomshell-server and its chat (docs/tutorial.md walks through it).
local cjson = require("cjson.safe")

local TITLE = "Hello Room"

local settings   -- the "hello" section of the release configuration
local screen     -- component "Main" of the UI package "Hello"
local client     -- the room server connection (nimbra.host.LuaNetClient)
local joined = false
local pending = {}  -- the callback of every request still unanswered
local chat = {}     -- the last lines of the chat, newest last

local function say(fmt, ...)
  print("[HelloRoom] " .. string.format(fmt, ...))
end

local function setText(name, text)
  screen:GetChild(name):asTextField().text = text
end

local function addLine(line)
  chat[#chat + 1] = line
  if #chat > 8 then table.remove(chat, 1) end
  setText("tex_chat", table.concat(chat, "\n"))
  say("chat: %s", line)
end

-- Sends a request; `callback(code, params)` runs with the server's answer.
-- Send's third argument is a token: the answer comes back to the callback
-- listener with the same function, which is how it finds its request.
local function send(command, params, callback)
  local token = function() end
  pending[token] = callback
  client:Send(command, cjson.encode(params or {}), token)
end

local function onAnswer(_, command, code, data, token)
  local callback = pending[token]
  pending[token] = nil
  -- `data` is JSON text.
  if callback then callback(code, cjson.decode(data or "") or {}) end
end

local function onEvent(_, command, data)
  local params = cjson.decode(data or "") or {}
  if command == "chat" then
    addLine(tostring(params.user) .. ": " .. tostring(params.text))
  elseif command == "member_joined" then
    addLine(tostring(params.user) .. " joined")
  end
end

local function onConnect(_, code)
  if code ~= 0 then
    setText("tex_status", "Cannot reach the room server (code " .. code .. ")")
    client:Destroy()
    client = nil
    return
  end
  send("login", { user = settings.user }, function(result)
    if result ~= 0 then
      setText("tex_status", "Login refused (code " .. result .. ")")
      return
    end
    send("join_room", { room = settings.room }, function(answer)
      joined = answer == 0
      setText("tex_status", joined and ("In room " .. settings.room) or "Cannot join the room")
      say("joined room %s: %s", settings.room, tostring(joined))
    end)
  end)
end

local function join()
  if client then return end
  setText("tex_status", "Connecting to " .. settings.room_server)
  client = nimbra.host.LuaNetClient.New(settings.room_server, "hello", {})
  client:SetNetConnectListener(onConnect)
  client:SetNetEventListener(onEvent)
  client:SetCallBackListener(onAnswer)
  client:Connect()
end

local function hello()
  if not joined then
    setText("tex_status", "Join the room first")
    return
  end
  send("chat", { text = "hello from " .. settings.user })
end

function Main()
  local info = cjson.decode(GameApplication.Instance.GameInfo) or {}
  settings = info.hello or {}
  settings.user = settings.user or "player"
  settings.room = settings.room or "1001"
  settings.room_server = settings.room_server or "127.0.0.1:7801"

  ui.Package.AddPackage("base/base_script/ui/Hello")
  screen = ui.Package.CreateObject("Hello", "Main")
  screen:MakeFullScreen()
  ui.Root.Instance:AddChild(screen)
  setText("tex_title", TITLE)
  setText("tex_status", "Press Join room")
  screen:GetChild("btn_join"):asButton():SetClick(join)
  screen:GetChild("btn_hello"):asButton():SetClick(hello)
  say("%s started as %s", TITLE, settings.user)
end
