-- The connection to the room server over LuaNetClient: connects (with the
-- validate handshake), retries what can be retried, sends commands with
-- JSON parameters and hands back decoded answers and server events.
--
--   local conn = net.new("127.0.0.1:7000", "sample", handlers)
--   handlers.connected(conn)
--   handlers.lost(conn, code, message, retrying)   -- connect failed or dropped
--   handlers.event(conn, command, params)
--   conn:connect()
--   conn:send("chat", {text = "hi"}, function(code, params) ... end)
local cjson = require("cjson.safe")
local clock = require("game.clock")
local log = require("game.log")

local net = {}
net.__index = net

-- Connect codes (SocketCode) and what the player is told.
net.CONNECT_MESSAGES = {
  [0] = "已连接",
  [1] = "服务器拒绝了连接验证",
  [3] = "无法连接服务器，请检查网络",
  [4] = "发送数据失败，网络已断开",
  [5] = "接收数据失败，网络已断开",
  [6] = "服务器长时间无响应",
  [7] = "服务器关闭了连接",
  [9] = "连接被安全策略拒绝",
}

-- Codes after which connecting again may help: the network, not the server's
-- verdict. Refusals (1, 9) and unknown codes are final.
local RETRY = { [3] = true, [4] = true, [5] = true, [6] = true, [7] = true }
local RETRY_DELAYS = { 1, 2, 4 }

-- Result codes of the room server.
net.RESULT_MESSAGES = {
  [0] = "成功",
  [1] = "服务器不认识这个命令",
  [2] = "请求参数有误",
  [3] = "尚未登录",
  [4] = "不在房间里",
}
net.TIMEOUT = -1   -- no answer within REQUEST_TIMEOUT seconds
local REQUEST_TIMEOUT = 15

function net.connectMessage(code)
  return net.CONNECT_MESSAGES[code] or ("连接失败（代码 " .. tostring(code) .. "）")
end

function net.resultMessage(code)
  if code == net.TIMEOUT then return "服务器没有回应" end
  return net.RESULT_MESSAGES[code] or ("服务器返回错误 " .. tostring(code))
end

-- A list of names from an answer, whatever the server put there.
function net.names(value)
  local out = {}
  if type(value) ~= "table" then return out end
  for _, item in ipairs(value) do
    if type(item) == "string" or type(item) == "number" then out[#out + 1] = tostring(item) end
  end
  return out
end

function net.new(address, game, handlers)
  local self = setmetatable({}, net)
  self.address = address
  self.game = game
  self.handlers = handlers
  self.attempts = 0   -- connection attempts so far
  self.failures = 0   -- failures since the last good connection
  self.pending = {}
  self.stats = { requests = 0, answered = 0, failed = 0, rtt_total = 0, rtt_min = nil, rtt_max = 0,
                 events = 0, connects = 0 }
  return self
end

function net:connect()
  self:close()
  self.attempts = self.attempts + 1
  log.info("connecting to %s (attempt %d)", self.address, self.attempts)
  local client = nimbra.host.LuaNetClient.New(self.address, self.game, self)
  self.client = client
  client:SetNetConnectListener(function(conn, code) conn:_onConnect(client, code) end)
  client:SetNetEventListener(function(conn, command, data) conn:_onEvent(command, data) end)
  client:SetCallBackListener(function(conn, command, code, data, done)
    conn:_onResponse(command, code, data, done)
  end)
  client:Connect()
end

function net:isConnected()
  return self.client ~= nil and self.client.IsConnected
end

function net:pingTime()
  return self.client and self.client.AveragePingTime or nil
end

-- Ends the connection; answers still owed are failed with TIMEOUT.
function net:close()
  clock.cancel(self.retryTimer)
  self.retryTimer = nil
  if self.client then
    local client = self.client
    self.client = nil
    client:Destroy()
  end
  local pending = self.pending
  self.pending = {}
  for done, request in pairs(pending) do
    self.stats.failed = self.stats.failed + 1
    request.callback(net.TIMEOUT, nil)
  end
end

function net:_onConnect(client, code)
  if client ~= self.client then return end  -- an older connection
  if code == 0 then
    self.failures = 0
    self.stats.connects = self.stats.connects + 1
    log.info("connected to %s", self.address)
    self.handlers.connected(self)
    return
  end
  local message = net.connectMessage(code)
  -- A client that reported a failure leaves the registry; let go of it now.
  self.client = nil
  client:Destroy()
  self.failures = self.failures + 1
  local retrying = RETRY[code] == true and self.failures <= #RETRY_DELAYS
  log.warn("connection to %s: code %d, %s%s", self.address, code, message,
           retrying and "; trying again" or "")
  local pending = self.pending
  self.pending = {}
  for _, request in pairs(pending) do
    self.stats.failed = self.stats.failed + 1
    request.callback(net.TIMEOUT, nil)
  end
  if retrying then
    self.retryTimer = clock.after(RETRY_DELAYS[self.failures], function()
      self.retryTimer = nil
      self:connect()
    end)
  end
  self.handlers.lost(self, code, message, retrying)
end

function net:_onEvent(command, data)
  self.stats.events = self.stats.events + 1
  local params = data and cjson.decode(data) or {}
  if type(params) ~= "table" then
    log.warn("event %s with unreadable parameters", tostring(command))
    params = {}
  end
  self.handlers.event(self, command, params)
end

function net:_onResponse(command, code, data, done)
  local request = self.pending[done]
  if not request then return end  -- answered late, after a time-out or close
  self.pending[done] = nil
  local rtt = (clock.now() - request.sent) * 1000
  local stats = self.stats
  stats.answered = stats.answered + 1
  stats.rtt_total = stats.rtt_total + rtt
  stats.rtt_min = math.min(stats.rtt_min or rtt, rtt)
  stats.rtt_max = math.max(stats.rtt_max, rtt)
  if code ~= 0 then stats.failed = stats.failed + 1 end
  local params = data and cjson.decode(data) or {}
  if type(params) ~= "table" then params = {} end
  request.callback(code, params)
end

-- Sends `command` with the table `params`; callback(code, params) gets the
-- result code (0 success, the server's code, or net.TIMEOUT) and the answer.
function net:send(command, params, callback)
  callback = callback or function() end
  if not self.client then
    callback(net.TIMEOUT, nil)
    return
  end
  local text = cjson.encode(params or {})
  -- The function handed to Send comes back with the answer; it is the key
  -- of the request until then.
  local done = function() end
  self.pending[done] = { command = command, sent = clock.now(), callback = callback }
  self.stats.requests = self.stats.requests + 1
  self.client:Send(command, text, done)
end

-- Fails requests that waited too long.
function net:update()
  local now = clock.now()
  for done, request in pairs(self.pending) do
    if now - request.sent > REQUEST_TIMEOUT then
      self.pending[done] = nil
      self.stats.failed = self.stats.failed + 1
      log.warn("%s got no answer in %d seconds", request.command, REQUEST_TIMEOUT)
      request.callback(net.TIMEOUT, nil)
    end
  end
end

function net:averageRoundTrip()
  if self.stats.answered == 0 then return nil end
  return self.stats.rtt_total / self.stats.answered
end

return net
