-- The login screen: WeChat login through the shell, then the room server.
local cjson = require("cjson.safe")
local log = require("game.log")
local screens = require("game.screens")

local login = {}

-- What the player is told when the WeChat login ends without a code.
local REASONS = {
  busy = "正在登录中，请稍候",
  timeout = "微信登录超时，请重试",
  send_failed = "无法打开微信，请确认已安装微信",
  invalid_code = "微信返回的授权无效，请重试",
  authorization_failed = "微信授权失败，请重试",
  authorization_required = "需要重新授权微信登录",
}

function login.enter(app)
  if not screens.show("Login") then return end
  screens.setText("tex_build", app.config.build.label)
  screens.setPage("state", 0)
  screens.onClick("btn_login", function()
    screens.setPage("state", 1)
    screens.setText("tex_status", "正在登录……")
    log.info("WeChat login")
    GameApplication.Instance:WXLogin(function(result, data)
      if result == 0 then
        local answer = cjson.decode(data or "")
        local code = type(answer) == "table" and answer.code or nil
        if type(code) ~= "string" or code == "" then
          log.warn("WeChat login answered without a code")
          login.failed(app, "微信返回的授权无效，请重试")
          return
        end
        log.info("WeChat login succeeded")
        app.signedIn(code)
      else
        log.warn("WeChat login failed: %s", tostring(data))
        login.failed(app, REASONS[data] or ("微信登录失败：" .. tostring(data)))
      end
    end)
  end)
end

function login.failed(app, message)
  screens.setPage("state", 0)
  screens.setText("tex_status", message)
  screens.message(message)
end

return login
