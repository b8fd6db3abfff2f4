-- Timers on the frame loop: clock.after(seconds, fn) runs fn in the first
-- frame at or after that time. Engine time, so a test's virtual clock runs
-- them without waiting.
local log = require("game.log")

local clock = {}

local timers = {}

function clock.now()
  return engine.Time.realtimeSinceStartup
end

function clock.after(seconds, fn)
  local timer = { at = clock.now() + seconds, fn = fn }
  timers[#timers + 1] = timer
  return timer
end

function clock.cancel(timer)
  if timer then timer.cancelled = true end
end

function clock.update()
  local now = clock.now()
  local due, waiting = {}, {}
  for _, timer in ipairs(timers) do
    if not timer.cancelled then
      if timer.at <= now then due[#due + 1] = timer else waiting[#waiting + 1] = timer end
    end
  end
  timers = waiting
  for _, timer in ipairs(due) do
    local ok, err = pcall(timer.fn)
    if not ok then log.error("timer failed: %s", tostring(err)) end
  end
end

function clock.clear()
  timers = {}
end

return clock
