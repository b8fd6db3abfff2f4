-- The record of the last session, kept as a protobuf message (schema
-- proto/record.proto, shipped compiled as proto/record.pb) in the player's
-- local files through Game.Utils. It is read back after writing, so the log
-- shows what a later start would find.
local pb = require("pb")
local log = require("game.log")

local record = {}

local TYPE = "sample.GameRecord"
local FILE = "last_game.pb"
local loaded = false

local function schema()
  if loaded then return true end
  local ok, err = pb.loadfile("proto/record.pb")
  if not ok then
    log.warn("game records are off: %s", err)
    return false
  end
  loaded = true
  return true
end

-- Stores `fields` (a sample.GameRecord as a table); true when it was
-- written and read back whole.
function record.save(fields)
  if not schema() then return false end
  local ok, bytes = pcall(pb.encode, TYPE, fields)
  if not ok then
    log.warn("cannot encode the game record: %s", bytes)
    return false
  end
  local written, err = pcall(Game.Utils.SaveLocalFile, FILE, bytes)
  if not written then
    log.warn("cannot save the game record: %s", err)
    return false
  end
  local back = Game.Utils.LoadLocalFile(FILE)
  local decoded, value = pcall(pb.decode, TYPE, back or "")
  if not decoded or back ~= bytes then
    log.warn("the game record did not read back: %s", tostring(value))
    return false
  end
  log.info("game record stored: player %s, room %s, %d requests, %d things done, %s (%d bytes)",
           value.player or "-", value.room or "-", value.requests or 0, #(value.did or {}),
           value.outcome or "OUTCOME_UNKNOWN", #back)
  return true
end

-- The stored record as a table, or nil.
function record.load()
  if not schema() then return nil end
  local bytes = Game.Utils.LoadLocalFile(FILE)
  if not bytes then return nil end
  local ok, value = pcall(pb.decode, TYPE, bytes)
  if not ok then
    log.warn("the stored game record is unreadable: %s", value)
    return nil
  end
  return value
end

return record
