-- The game's log lines, tagged so that they stand out among the shell's.
local log = {}

local TAG = "[SampleGame] "

function log.info(fmt, ...)
  print(TAG .. string.format(fmt, ...))
end

function log.warn(fmt, ...)
  engine.Log.Warning(TAG .. string.format(fmt, ...))
end

function log.error(fmt, ...)
  engine.Log.Error(TAG .. string.format(fmt, ...))
end

return log
