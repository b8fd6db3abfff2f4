-- The dice duel: a second game mode, shipped as the extension module
-- "extend/duel" and loaded when a player picks it in the room. Each roll is
-- announced to the table through the room chat.
local mode = {}

function mode.start(ctx)
  local screens = ctx.screens
  if not screens.show("Duel", "extend/duel/ui/") then
    ctx.back()
    return
  end
  screens.setText("tex_roll", "点击掷骰子")
  screens.onClick("btn_roll", function()
    local roll = math.random(1, 6)
    screens.setText("tex_roll", "你掷出了 " .. roll .. " 点")
    ctx.log.info("duel roll: %d", roll)
    ctx.conn:send("chat", { text = "掷出了 " .. roll .. " 点（骰子对决）" }, function(code)
      if code ~= 0 then screens.message("结果没有送达") end
      ctx.app.notify("duel_rolled", roll)
    end)
  end)
  screens.onClick("btn_back", function() ctx.back() end)
end

return mode
