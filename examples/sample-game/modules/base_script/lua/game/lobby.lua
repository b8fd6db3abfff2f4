-- The lobby: who is logged in, the room to join, and quitting.
local log = require("game.log")
local net = require("game.net")
local screens = require("game.screens")

local lobby = {}

function lobby.enter(app)
  if not screens.show("Lobby") then return end
  screens.setText("tex_user", "玩家：" .. app.user)
  screens.setText("tex_battery", "电量 " .. GameApplication.Instance:GetBatteryLevel() .. "%")
  screens.setText("tex_room", "房间号：" .. app.roomId)
  lobby.online(app.conn ~= nil and app.conn:isConnected() and app.loggedIn)
  screens.onClick("btn_join", function() lobby.join(app) end)
  screens.onClick("btn_quit", function() app.quit() end)
end

-- The join button is there only while the server session is up.
function lobby.online(up)
  screens.setPage("state", up and 1 or 0)
  if not up then screens.setText("tex_status", "正在连接服务器……") end
end

function lobby.join(app)
  screens.setText("tex_status", "正在加入房间……")
  log.info("joining room %s", app.roomId)
  app.conn:send("join_room", { room = app.roomId }, function(code, params)
    if code == 0 then
      log.info("joined room %s with %s", tostring(params.room), table.concat(net.names(params.members), ", "))
      app.enterRoom(params)
    elseif code == 3 then
      -- The session went away behind our back: log in again.
      app.relogin()
    else
      local message = "加入房间失败：" .. net.resultMessage(code)
      screens.setText("tex_status", message)
      screens.message(message)
    end
  end)
end

return lobby
