-- Small local records of the game (JSON files in the persistent data
-- folder) that outlive a restart of the game.
local cjson = require("cjson.safe")
local log = require("game.log")

local store = {}

local function path(key)
  return engine.Application.persistentDataPath .. "/sample-" .. key .. ".json"
end

function store.load(key)
  local file = io.open(path(key), "rb")
  if not file then return nil end
  local text = file:read("*a")
  file:close()
  local value = cjson.decode(text or "")
  if type(value) ~= "table" then
    log.warn("local record %s is unreadable; starting afresh", key)
    return nil
  end
  return value
end

-- Written to a temporary name and renamed, so a record is whole or absent.
function store.save(key, value)
  local temporary = path(key) .. ".part"
  local file = io.open(temporary, "wb")
  if not file then
    log.warn("cannot write local record %s", key)
    return false
  end
  local ok = file:write(cjson.encode(value))
  file:close()
  if not ok or not os.rename(temporary, path(key)) then
    os.remove(temporary)
    log.warn("cannot write local record %s", key)
    return false
  end
  return true
end

function store.remove(key)
  os.remove(path(key))
end

return store
